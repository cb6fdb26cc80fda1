#' Run a genetic algorithm
#'
#' `velmo()` searches for the individual (one real value per gene, or
#' parameter) with the lowest fitness. By default fitness is the squared
#' error against every sample of `reference_data`; give your own objective as
#' `objective` (a function of one individual) or `fitness` (a function of the
#' whole population), and the box to search as `lower` and `upper`:
#' `velmo(objective = f, lower = c(0, 0), upper = c(1, 10))`. A run
#' draws a first population with [initialize_population()], from
#' `reference_data` or from points drawn uniformly in the box (or starts from
#' `initial_population`) and then,
#' generation after generation, scores the population, keeps the fittest
#' rows as parents ([selection()]), blends pairs of them into offspring
#' ([crossover()]), shifts some of the offspring's genes by a normal step
#' ([mutation()]), writes them over random rows of the population
#' ([replacement()]) and carries the `elitism` best individuals over.
#'
#' @section Generations: Generation 0 is the first population; generation
#'   `g` is the population that `g` rounds of selection, crossover, mutation,
#'   replacement and elitism have produced (or, after a restart, a fresh
#'   first population). Each individual is scored once: a generation scores
#'   only the rows that replacement wrote, and the other rows keep the
#'   fitness they had, so a generation costs about `num_replaced` distinct
#'   evaluations (fewer, as replacement may hit a row twice). With a
#'   deterministic fitness the run is the same as if every row were scored
#'   again; for a noisy one, `rescore = TRUE` scores the whole population
#'   every generation. The result holds the final population with its
#'   fitness, and `evaluations`, the number of individuals scored.
#'
#'   Replacement writes offspring over random rows, so without elitism the
#'   best individual of a generation may be lost in the next. `velmo()` keeps
#'   the best individual of all scored generations (the earliest one if
#'   several tie) whatever `elitism` is. With `elitism = e`, after each
#'   generation has been scored, its `e` worst rows (`NA` and `NaN` counting
#'   as worst, then the largest values; the later row on ties) are replaced
#'   by the `e` best individuals of the generation before, with their
#'   fitness: they are not scored again.
#'
#' @section Your own objective: `objective = f` takes a function of one
#'   individual, as `optim()`, GA and DEoptim do: `f(x)` gets a numeric
#'   vector with one value per gene (named by the genes) and returns a single
#'   number. `velmo()` applies it to each new individual, on the workers of
#'   `cluster` when one is given. `fitness = g` takes a function of the
#'   population instead, which is faster where it can be vectorised: `g` gets
#'   a numeric matrix with one individual per row and one column per gene
#'   (named by the genes) and must return a numeric vector with one value per
#'   row. Lower is better; `maximise = TRUE` searches for the largest value
#'   instead, and every fitness the run shows or returns (the history, the
#'   best, `target`, `optimum`) is then in the objective's own sign.
#'
#'   `NA`, `NaN` and `Inf` values rank below every other value: such rows are
#'   never chosen as parents nor carried over by elitism, and they are the
#'   first to be overwritten. A generation needs at least `num_parents` rows
#'   with a fitness below `Inf`, or the run stops with an error.
#'
#'   Data reach the function either as further arguments of `velmo()`,
#'   passed on after the individual (`velmo(objective = f, lower = ...,
#'   upper = ..., data = d)` calls `f(x, data = d)`), or inside a closure
#'   (`objective = function(x) f(x, d)`). Either way they travel with the
#'   function to the workers of a cluster or a future plan, and they are
#'   part of the run's fingerprint, so `resume` needs them again, with the
#'   same values. `monitor` does not get them. A name after the named
#'   arguments that neither `velmo()` nor the function takes is refused as
#'   the misspelt argument it most likely is. R takes a name that begins one
#'   of `velmo()`'s argument names for that argument (`t` for `target`), so
#'   such data go in a closure.
#'
#'   An objective that fails at a point (a model that cannot be fitted
#'   there, say) ends the run with an error naming the individual and the
#'   generation; `on_error = "worst"` scores such points as worst instead
#'   and goes on. An objective may return `NA` (logical or numeric) for a
#'   point it cannot score.
#'
#'   `reference_data` is then only the pool from which the first population
#'   is drawn, each gene of each individual taking the value of a random
#'   sample (its values may be `NA` if your fitness knows what to do with
#'   them). With your own objective the exact optimum is
#'   unknown: give it as `optimum` if you know it, for [summary()] and
#'   [plot()] to measure the distance to it.
#'
#' @section The box: `lower` and `upper` bound each gene: vectors of one
#'   value per gene, whose names name the genes and the result, or single
#'   numbers for all genes (then `length` says how many there are, unless
#'   `reference_data` or `initial_population` does). Without reference data,
#'   the first population is drawn in two steps, both from R's generator so
#'   that [set.seed()] repeats them: a pool of `population_size` points
#'   uniform in the box (one [runif()] per gene and point), from which
#'   [initialize_population()] draws each gene of each individual. With
#'   reference data as well, the first population is drawn from it and
#'   clamped to the box. No individual that the fitness sees, and no result,
#'   lies outside the box: crossover's midpoints stay inside by themselves,
#'   and a mutated gene that a step took beyond a bound is reflected back at
#'   it (folded, for steps longer than the box); unlike clamping to the
#'   bound, which the option `velmo.box_rule` selects (see [Velmo-package]),
#'   it piles no individuals up on a bound. The comparison of the two on
#'   shifted objectives is in `bench/README.md` of the package's source
#'   repository. Under reflection, a step that takes a gene beyond a bound
#'   by more than the gene stood from it lands on the bound instead
#'   (reflected, it would land farther from the bound than it started), so
#'   that an optimum on a bound or in a corner of the box is reached
#'   exactly. A gene whose bounds are equal is fixed.
#'
#' @section Whole-number genes: `integer = c("n", "k")` (names, positions
#'   or flags of genes) keeps those genes on the whole numbers inside the
#'   box: their bounds are drawn in to the nearest whole numbers inside
#'   them, the first population and every offspring have those genes
#'   rounded to the nearest whole number (halves to even, as [round()]
#'   does) after crossover's midpoints and mutation's steps, and the
#'   result reports them as whole numbers. The operators draw exactly what
#'   they draw without `integer`; only the values are rounded. An offspring
#'   that rounding brings back to its parents' value counts as unmoved for
#'   the adaptive step, and for restarts a whole-number gene has settled once
#'   its step is below a tenth (when mutation almost never moves it any
#'   more).
#'
#' @section Mutation step: Each gene of each offspring is shifted with
#'   probability `mutation_rate` by a normal deviate with standard deviation
#'   `mutation_sd`, in the data's own units. Mutation is the only way a
#'   search leaves the values it started from, so the step must suit the
#'   scale of the problem: too small and the search stalls, too large and it
#'   never settles.
#'
#'   By default (`mutation_sd = "adaptive"`) the step is measured per gene in
#'   the gene's own units: the box's width, or without a box the standard
#'   deviation of the gene's reference data, so that parameters on different
#'   scales are searched alike. (The built-in squared error weighs every gene
#'   alike in the data's units, so there the unit is one for all genes: the
#'   pooled within-gene standard deviation.)
#'
#'   For problems of up to `r search_defaults$encoding_max_genes` genes the
#'   steps follow the selected parents' own spread: their covariance, blended
#'   over generations (starting from their spread per gene where they are no
#'   more than the genes), whose principal axes the steps then follow (so that a
#'   narrow valley at any angle is searched along its length), times a
#'   factor `sigma` that a success rule sets: it grows while more than
#'   `r search_defaults$success_target` of the offspring that mutation moved
#'   beat the better of their two parents, and shrinks otherwise; no step
#'   exceeds `r search_defaults$sigma_max` of the units. For more genes,
#'   where crossover's averaging alone makes most offspring beat their
#'   parents, the step starts at `r search_defaults$gene_sigma` of the units,
#'   is multiplied by `r search_defaults$gene_grow` after a generation that
#'   improved on the search's own best (since its start or its last restart)
#'   and divided by `r search_defaults$gene_shrink` otherwise, never above
#'   its start. The history's `step` column shows the typical step (the root
#'   mean square over genes). A number gives a fixed step instead:
#'   `mutation_sd = 0.1` is the compiled routine's own step, and a vector
#'   gives each gene its own. The axes are computed with R's [eigen()], so a
#'   run that uses them is reproduced exactly on the same platform and
#'   linear algebra library.
#'
#'   Along principal axes, where the parents outnumber the genes, a share
#'   of the offspring (at first
#'   `r search_defaults$differential_share`, then between
#'   `r search_defaults$differential_min` and
#'   `r search_defaults$differential_max` as their successes against the
#'   others' say) makes a differential move instead, as differential
#'   evolution does: one of its parents, moved by
#'   `r search_defaults$differential_factor` times the difference of two
#'   other parents, and judged as the others are. Such moves keep the genes
#'   on which those parents agree exactly as the first has them (on a
#'   bound, say) and follow the spacing of the population's basins.
#'
#'   Another share (at first `r search_defaults$exchange_share`, then
#'   between `r search_defaults$exchange_min` and
#'   `r search_defaults$exchange_max` as their successes against the steps
#'   along the axes say, times how little the parents' genes correlate)
#'   makes a gene exchange: one of its parents takes each gene with
#'   probability `r search_defaults$exchange_genes` from another parent and
#'   keeps its own for the rest. On a separable problem, where a gene's
#'   good value is good whatever the others hold, exchanges put together
#'   what different parents found, and reach an optimum on a bound or in a
#'   corner of the box exactly; along a rotated valley, where the parents'
#'   genes correlate, they are few. Their draws come from R's generator.
#'   Once a search's own best has not improved for
#'   `r search_defaults$archive_stall` generations,
#'   `r search_defaults$archive_share` of its exchanges take a single gene
#'   from the best of one of the last `r search_defaults$archive_max`
#'   searches before it instead: on a separable problem each of those has
#'   most genes in their best basins, not all the same ones.
#'
#'   Every decision of the adaptive search (whether an offspring succeeded,
#'   whether the parents agree, whether the search has stalled and
#'   restarts) compares fitness values with each other, never with a size of
#'   its own: a run on `f + C` or on `a * f` (`a > 0`) takes the same course
#'   as a run on `f`, until the values come within rounding of each other.
#'
#' @section Restarts and budget: With the adaptive step and `restarts =
#'   TRUE`, a search that has settled starts again from a fresh first
#'   population drawn as the first one was. A search has settled once its
#'   steps are below `r search_defaults$floor` of the units for every gene;
#'   once its parents' fitness values have agreed to within rounding
#'   (within `r signif(search_defaults$flat / .Machine$double.eps, 3)` units
#'   in the last place of the best, for
#'   `r search_defaults$flat_generations` generations running); once its
#'   steps are below `r search_defaults$frozen` of its first ones and its
#'   best has not improved for `r search_defaults$frozen_generations`
#'   generations; or once its own best, since it started, has not improved
#'   at all for `r search_defaults$stall_base` +
#'   `r search_defaults$stall_per_gene` x genes generations; or, for
#'   problems of up to `r search_defaults$encoding_max_genes` genes, once
#'   its own best trails the run's best by more than
#'   `r search_defaults$hopeless` times the spread of its parents' fitness
#'   values (it has narrowed down on a basin that cannot beat the best). A
#'   search that still improves, by however little, on a basin that may
#'   beat the best goes on.
#'
#'   Restarts alternate between two regimes (the first search counts as the
#'   large one's): a large regime, whose population doubles at each of its
#'   restarts, up to `r 2^search_defaults$max_doublings` times the first,
#'   and a small one at the first population's size, which goes next while
#'   it has spent less than `r search_defaults$small_share` times the large
#'   one's evaluations. The numbers of parents, offspring,
#'   replaced rows and elites grow with the population. The best individual
#'   found stays the run's best; the history's `restart` column marks the
#'   generations that restarted, and print() and summary() show the
#'   restarts, the evaluations and the final population's size.
#'
#'   A restart is one generation: `generations` counts generations whatever
#'   restarts do, but a restart scores its whole new population, and each
#'   generation after it scores as many rows as its population's
#'   `num_replaced`, so that a run with restarts may score more individuals
#'   than one without (at most `r 2^search_defaults$max_doublings` times as
#'   many per generation). `max_evaluations` bounds the number of
#'   individuals scored: the run stops before a generation that could
#'   exceed it, and a restart that would not fit breeds on instead. Given
#'   without `generations`, `max_evaluations` is the run's budget, and the
#'   run goes on until it is spent (or another rule ends it); given neither,
#'   a run has 100 generations.
#'
#' @section Stopping: A run ends after `generations` generations, or earlier
#'   once the best fitness has not improved for `patience` generations, once
#'   it is at or below `target` (at or above, when maximising), once the
#'   next generation could exceed `max_evaluations`, or when `monitor`
#'   returns `FALSE`.
#'   `generations = Inf` runs until one of the others ends it. The result's
#'   `stopped` element says which rule ended the run.
#'
#' @section Resuming and checkpoints: `resume = fit` continues the run `fit`
#'   for `generations` more generations: from its final population, its best
#'   individual, its history and its settings, and with the random number
#'   generator set to the state in which `fit` ended. That state is assigned
#'   to `.Random.seed`, as [set.seed()] would set it, so a run of 400
#'   generations resumed for 600 more is identical to a run of 1000
#'   generations, also when `fit` was saved with [saveRDS()] and read back in
#'   another R session. Under Box-Muller normal deviates, whose second one
#'   of a pair R keeps outside `.Random.seed`, every generation starts
#'   without a kept deviate, so that this holds for every generator kind R
#'   offers; runs under a user-supplied generator cannot be resumed.
#'   `patience` and `target` may be changed when resuming; the other
#'   settings are those of `fit`.
#'
#'   A run carries fingerprints of the values of its reference data and of
#'   your own `fitness` or `objective` (the function's code, and the values
#'   it depends on: the global variables and the variables of its
#'   environments that its code, and the functions it calls, use, also
#'   functions it reaches by a constant name through [do.call()],
#'   [match.fun()] or [get()]), and a checksum of everything it holds.
#'   Values are compared by what they hold: a function by its code (not its
#'   byte-code or source references), an integer vector as the doubles it
#'   equals. Names that appear only inside [with()], [subset()], formulas
#'   or quoted code, and variables the function assigns with `<<-` (a count
#'   of its calls, a cache), do not count. `resume` refuses, naming what
#'   differs, reference data of other values (not only of another shape or
#'   other gene names), another function or changed values it depends on
#'   (unless `resume_check = "data"`), a run that has been edited or
#'   damaged since it was written, settings that `velmo()` would refuse, a
#'   state that does not fit them, a generator state R would not take up,
#'   and a run written by a newer version of Velmo.
#'
#'   With `checkpoint = path`, the run so far is written to `path` every
#'   `checkpoint_every` generations and when the run ends. The path is made
#'   absolute, and tried, before the run starts: a directory, or a
#'   directory where no file can be created, is refused at once. Each write
#'   goes to a temporary file in the same directory, is read back, and only
#'   then replaces `path`, so `path` always holds a complete run: a process
#'   that is killed loses at most `checkpoint_every` generations, and
#'   `velmo(reference_data, resume = readRDS(path))` carries on. A write
#'   that fails (a full disk, say) leaves the previous checkpoint as it was
#'   and ends the run with an error that carries it. While a run writes
#'   `path`, a lock file `path.lock` holds its process id, host and start
#'   time, and another run given the same `checkpoint` is refused; a lock
#'   whose process has ended (or whose process id now belongs to another
#'   process) is taken over, as are temporary files left by killed
#'   processes. A lock written on another host cannot be checked and is
#'   refused; when no run there still writes `path`, set
#'   `options(velmo.take_over_lock = path)` (or `TRUE` for any path) to take
#'   it over. A `path` that is a symbolic link is written where it points.
#'
#' @section Interrupts and errors: Pressing Ctrl-C (Esc in some front ends)
#'   ends the run with a warning and returns the run up to the last
#'   generation that was completely scored, with `stopped = "interrupt"`; it
#'   can be resumed as if it had not been interrupted. A generation is
#'   recorded, and the run's result and last checkpoint are made, with
#'   interrupts held back, so Ctrl-C at any instant returns a whole run. An error, in
#'   `fitness`, in `monitor` or anywhere else in the run, is raised as an
#'   error of class `"velmo_error_run"` (a `"velmo_error"`, see
#'   [Velmo-package]) whose message names the generation and
#'   whose element `run` holds the run so far (with `stopped = "error"`;
#'   `NULL` if not even the first population was scored), and `parent` the
#'   original error: `tryCatch(velmo(...), velmo_error_run = function(e) e$run)`
#'   keeps it.
#'
#' @section Reproducibility: The only random numbers a run draws are those of
#'   the operators, in the order above: under [set.seed()] a run is
#'   reproduced exactly. With the default `fitness`, `mutation_sd = 0.1` and
#'   `elitism = 0`, the generator afterwards stands where the same chain of
#'   [initialize_population()], [selection()], [crossover()], [mutation()]
#'   and [replacement()] calls would have left it. Neither the progress bar,
#'   nor the bookkeeping, nor a cluster draws any. The generator's state
#'   (`.Random.seed`) is restored after each call of `monitor`, so a monitor
#'   that draws random numbers does not change the run, normal deviates
#'   under `RNGkind(normal.kind = "Box-Muller")` included: the second
#'   deviate of a pair, which R keeps outside `.Random.seed`, is dropped
#'   before every generation's draws. A `fitness` function that draws
#'   random numbers changes the run, and one that sets the generator
#'   itself (by calling [set.seed()] at each call, the common-random-numbers
#'   habit) resets the search's stream at every generation: `velmo()` warns
#'   once when it sees the generator left in the same state by every call.
#'   A noisy objective stays reproducible when it draws its noise under
#'   `withr::with_seed(seed, ...)`, which restores the generator afterwards,
#'   or from a generator of its own; with either, the search draws what it
#'   would draw for a deterministic objective.
#'
#' @section Clusters: With a `cluster` from the parallel package, fitness is
#'   computed on its workers, which take blocks of the population's rows as
#'   they free up, and the result is the same as without. It pays for
#'   your own `fitness` when scoring an individual is expensive (a model fit
#'   or a simulation, say): such populations always go to the workers, and
#'   the function, with the global variables it uses, is sent once per run,
#'   and again before a generation if one of those variables has changed
#'   (a prepared cluster stops the run instead).
#'   The built-in squared error is only sent to the workers for reference
#'   data with many samples (by default at least
#'   `r cluster_min_samples_default`) and large populations; otherwise it is
#'   computed in this session, where it is faster. On one machine's cores use
#'   `cl <- parallel::makePSOCKcluster(2)` (or `parallel::makeForkCluster(2)`
#'   on Linux and macOS), best with sockets that do not wait for delayed
#'   acknowledgements; across machines, a PSOCK cluster of host names starts
#'   the workers over `ssh`, and the same build of Velmo must be installed on
#'   every host. Call `parallel::stopCluster(cl)` afterwards. A worker that
#'   dies, or does not answer within `timeout` seconds, is left out and its
#'   block goes to another (with a warning); a block lost three times, or
#'   no worker left, stops the run with an error that keeps it. After
#'   Ctrl-C, or such an error, start a new cluster to go on with `resume`.
#'   [prepare_cluster()] has the details.
#'
#'   `mirai::make_cluster()` and `cluster = "future"` (the workers of the
#'   current plan: multisession, hosts, or a scheduler through
#'   future.batchtools) work the same way; each block may go to any of
#'   their workers, so your function goes with the first blocks of a run
#'   (and with every block on a scheduler), and [prepare_cluster()] refuses
#'   them. A failure names the worker or block (its rows, host and process)
#'   and the generation.
#'
#' @section Steady state: With `schedule = "steady"`, for an expensive
#'   objective whose time varies from point to point, the workers of
#'   `cluster` are kept busy instead of waiting, each generation, for the
#'   slowest individual. The first population is scored as usual. After
#'   that each worker holds two individuals (so that it finds the next one
#'   waiting when it finishes one), and whenever one comes back:
#'   \itemize{
#'     \item it takes the place of the population's worst individual if it
#'       is better, and is dropped otherwise;
#'     \item along principal axes, the step grows if it beat the better of
#'       its two parents and shrinks otherwise, by the share of the bred
#'       rule's change that one of a generation's arrivals makes (for one
#'       gene, or more than `r search_defaults$encoding_max_genes`, the step
#'       changes after each generation, as in a bred run);
#'     \item a new individual is bred from the population as it then stands
#'       (selection, the midpoint of two of the parents, mutation, all drawn
#'       from R's generator) and goes to the worker that freed up.
#'   }
#'   Without a cluster the same happens in this session, one individual at
#'   a time.
#'
#'   A generation is then the arrival of `num_replaced` individuals (at most
#'   `population_size`; by default `population_size`): the history, the
#'   monitor, the progress bar, `patience` and `target` see the population
#'   after each one, and `generations` and `max_evaluations` count such
#'   generations and the individuals that came back; the budget is never
#'   exceeded. The workers go on through the end of a generation. When
#'   `target`, `patience` or `monitor` ends the run, the individuals still on
#'   the workers (at most two per worker) are waited for and dropped, and
#'   are not counted. The order in which individuals came back is in
#'   `fit$search_state$arrivals`, one row per individual, in that order:
#'   `individual` (the number it was bred under), `generation`, `worker` (its
#'   index in the cluster; 0 in this session), `fitness` and `replaced`,
#'   the row of the population it took (`NA` if it was dropped).
#'
#'   What is repeatable: the first individuals are bred before any comes
#'   back, two per worker, and then exactly one after each arrival (none
#'   once the last generation has all it needs), so the seed and the order
#'   of arrivals decide the whole run (a worker lost on the way leaves
#'   fewer individuals in flight from then on). Without a cluster that
#'   order is the order of breeding, and [set.seed()] repeats the run
#'   exactly. On a cluster the order is whatever the workers' timing makes
#'   it, so the same seed gives another run each time, and not the run
#'   without a cluster; each individual's fitness is still the objective's
#'   value at that point, whichever worker computed it.
#'
#'   Steady-state runs make no restarts and no differential moves, write no
#'   checkpoints and cannot be resumed; `rescore` and `elitism` do not apply
#'   (the best individual is never replaced). The `cluster` must be a PSOCK
#'   or FORK cluster (or one from [prepare_cluster()]), or `cluster =
#'   "mirai"` with the daemons of `mirai::daemons()`, whose dispatcher hands
#'   each individual to a free daemon (`worker` is then `NA`); a cluster of
#'   `mirai::make_cluster()`, which has no dispatcher, and `cluster =
#'   "future"` are refused. `bench/README.md` in the package's source
#'   repository compares the two schedules.
#'
#' @section Progress: `progress = TRUE` shows a bar with the generation, the
#'   best fitness so far and the time left. It comes from the cli package,
#'   which shows bars only for runs that last longer than
#'   `getOption("cli.progress_show_after")` seconds (2 by default).
#'
#' @param reference_data A numeric matrix with one gene per row and one
#'   sample per column, with finite values (`NA` is allowed with your own
#'   fitness). The default fitness is the squared error against its samples;
#'   in any case it is the pool from which the first population is drawn.
#'   Its row names name the genes. `NULL` with a box (`lower`, `upper`) or an
#'   `initial_population` and your own `fitness` or `objective`.
#' @param population_size The number of individuals: a single positive whole
#'   number. With `initial_population`, by default its number of rows;
#'   otherwise by default 100, or with a finite `max_evaluations` a
#'   `r search_defaults$population_generations`th of it, between
#'   `r search_defaults$population_min` and
#'   `r search_defaults$population_max` (so that the budget holds at least
#'   `r search_defaults$population_generations` generations).
#' @param generations The number of generations to run (with `resume`: the
#'   number of generations to add): a single non-negative whole number, or
#'   `Inf` when `patience`, `target` or `max_evaluations` is finite. With 0
#'   only the first population is drawn and scored. Not given, 100, or
#'   `Inf` when `max_evaluations` is given.
#' @param num_parents The number of fittest individuals kept as parents each
#'   generation: a positive whole number, at most `population_size`.
#' @param num_offspring The number of offspring bred each generation: a
#'   non-negative whole number.
#' @param mutation_rate The probability with which each gene of an offspring
#'   is shifted by a normal step: a number between 0 and 1. By default
#'   (`NULL`) 0.2, or 0.5 where the adaptive step follows principal axes
#'   (problems of 2 to 60 genes) learnt from more parents than genes.
#' @param num_replaced The number of offspring written into the population
#'   each generation: a non-negative whole number, at most `num_offspring`.
#'   Target rows are drawn with replacement, so even `population_size`
#'   offspring leave some rows untouched.
#' @param patience Stop early once the best fitness has not improved for this
#'   many generations: a positive whole number, or `Inf` (the default) for
#'   no such limit.
#' @param progress Show a progress bar? `TRUE` or `FALSE`; by default only
#'   in interactive sessions. cli shows it only once a run has lasted
#'   `getOption("cli.progress_show_after")` seconds (2 by default). With
#'   `max_evaluations` it shows the evaluations spent, and its share done
#'   and time left follow the budget, at the rate of evaluations so far.
#' @param monitor `NULL`, or a function called after each generation is
#'   scored (generation 0 included) with one argument, a list with elements
#'   `generation`, `population`, `fitness` (of that generation), `best`,
#'   `best_fitness` and `best_generation` (the best individual so far, its
#'   fitness and the generation that found it) and `evaluations` (the
#'   individuals scored so far). If it returns `FALSE`, the run stops; any
#'   other value is ignored.
#' @param cluster `NULL` to compute fitness in this R session; a cluster
#'   over whose workers fitness evaluation is spread, from
#'   [parallel::makePSOCKcluster()], [parallel::makeForkCluster()],
#'   `parallelly::makeClusterPSOCK()` or `mirai::make_cluster()` (daemons on
#'   this machine or connecting over TCP); `"future"` for the workers of the
#'   current `future::plan()`; or one returned by [prepare_cluster()]. The
#'   result is identical either way; see the section on clusters.
#' @param timeout Seconds that one block of the population may take on a
#'   worker of a `cluster` before it is sent to another worker (`Inf`, the
#'   default, waits as long as the block takes). A worker that does not
#'   answer in time, or whose process is gone, is left out for the rest of
#'   the run; a block is tried on at most three workers, and the run then
#'   stops with an error of class `velmo_error_cluster` that carries the run.
#'   See "Errors, timeouts and retries" in [prepare_cluster()].
#' @param packages For `cluster = "future"`, packages to attach on the
#'   plan's workers before the objective runs, in addition to those Velmo
#'   finds by reading the objective's code (the attached packages whose
#'   functions it calls by name). `NULL` for those alone.
#' @param schedule `"generations"` (the default) to breed and score the
#'   population a generation at a time, or `"steady"` to score one
#'   individual at a time on each worker, with no wait between generations,
#'   for your own `objective` or `fitness`; see the section on the steady
#'   state.
#' @param fitness `NULL` for the squared error against `reference_data`
#'   (computed by compiled code), or a function of the population matrix
#'   returning one number per row, lower is better; see the section on your
#'   own objective.
#' @param mutation_sd The standard deviation of the mutation step in the
#'   data's units: `"adaptive"` (the default) for a step that starts from
#'   the data's spread and follows the search's progress, or a fixed step, a
#'   single positive number or one per gene; see the section on the mutation
#'   step.
#' @param elitism How many of the best individuals of each generation pass
#'   unchanged into the next: a non-negative whole number, at most
#'   `population_size`. By default 5% of the population (rounded up); 0
#'   turns elitism off. With `elitism = population_size` the population
#'   can never change, and `velmo()` warns.
#' @param target Stop once the best fitness is at or below this value (at
#'   or above it when maximising): a single number; `-Inf` (`Inf` when
#'   maximising, the default) never stops a run.
#' @param optimum `NULL`, or the fitness of the best possible individual
#'   where it is known, for [summary()] and [plot()]. By default it is the
#'   exact optimum of the squared error (the row means of `reference_data`)
#'   and unknown for your own `fitness`.
#' @param initial_population `NULL` to draw the first population from
#'   `reference_data`, or a numeric matrix with one individual per row and
#'   one column per gene (per row of `reference_data`), with finite values.
#'   With fewer rows than `population_size` its rows are suggestions (start
#'   points, as GA's `suggestions`): they are kept as the first rows of the
#'   first population, and the rest is drawn as it would be without them.
#' @param resume `NULL`, or a run returned by `velmo()` (or read from a
#'   checkpoint) to continue.
#' @param resume_check What a `resume` must have been run with: `"all"`
#'   (the default), the same reference data and the same function with the
#'   same values it depends on; `"data"`, only the same reference data, to
#'   continue knowingly with a function or values that have changed. The
#'   run returned records the change in `fingerprint$resumed_with`.
#' @param checkpoint `NULL`, or the path of a file to which the run so far
#'   is saved as it goes, to be read back with [readRDS()]; see the section
#'   on resuming and checkpoints.
#' @param checkpoint_every Save the run every this many generations: a
#'   single positive whole number.
#' @param lower,upper `NULL` for no box, or the bounds of the search box:
#'   numeric vectors of one finite value per gene (their names name the
#'   genes), or single numbers for every gene; `lower <= upper`. See the
#'   section on the box.
#' @param length The number of genes (parameters), where `lower` and
#'   `upper` are single numbers and neither `reference_data` nor
#'   `initial_population` says it.
#' @param objective `NULL`, or your own objective as a function of one
#'   individual, returning a single number; see the section on your own
#'   objective. Give `objective` or `fitness`, not both.
#' @param maximise `FALSE` to minimise the fitness, `TRUE` to maximise your
#'   own `fitness` or `objective`.
#' @param max_evaluations The most individuals to score in the whole run
#'   (with `resume`: counted from the run's start): a single positive whole
#'   number, or `Inf` (the default) for no such limit.
#' @param rescore `TRUE` to score every individual every generation, for a
#'   noisy objective where an individual's fitness should be measured anew;
#'   `FALSE` (the default) scores each individual once.
#' @param restarts With the adaptive step, start again with a larger
#'   population once the search has settled: `TRUE` (the default) or
#'   `FALSE`; see the section on restarts.
#' @param integer `NULL`, or the genes that take whole numbers only: their
#'   names, their positions, or one `TRUE` or `FALSE` per gene; see the
#'   section on whole-number genes.
#' @param on_error What a failing call of `objective` does: `"stop"` (the
#'   default) ends the run with an error that names the individual and the
#'   generation; `"worst"` scores that individual as worst (`NaN`) and goes
#'   on, for objectives that fail only in corners of the box. `print()`
#'   shows how many were, and `fit$search_state$failed` holds the count.
#' @param ... Further arguments passed on to `objective` or `fitness` after
#'   the individual or population, as `optim()` passes them: data, say
#'   (`velmo(objective = f, lower = ..., upper = ..., data = d)`). They are
#'   not passed to `monitor`. See the section on your own objective.
#' @return An object of class `velmo`, a list with elements
#'   \describe{
#'     \item{`best`}{the best individual found: a numeric vector with one
#'       value per gene, named by `rownames(reference_data)`.}
#'     \item{`best_fitness`}{its fitness.}
#'     \item{`best_generation`}{the generation whose population held it
#'       (0 for the first population).}
#'     \item{`history`}{a data frame with one row per scored generation and
#'       columns `generation`, `best`, `mean` and `median` (the smallest, mean
#'       and median fitness of that generation's population),
#'       `best_so_far` (the smallest fitness of all generations up to it),
#'       `step` (the standard deviation of the mutation step that bred it;
#'       `NA` for generation 0 and for steps given per gene), `evaluations`
#'       (the individuals scored up to it) and `restart` (1 for a
#'       generation that restarted the search, else 0).}
#'     \item{`population`, `fitness`}{the final population (a matrix with one
#'       individual per row and columns named by the genes) and its
#'       fitness.}
#'     \item{`optimum`}{the fitness of the best possible individual, `NA` if
#'       it is unknown.}
#'     \item{`generations`}{the number of generations run, counted from the
#'       run's start (earlier runs that this one resumed included).}
#'     \item{`evaluations`}{the number of individuals scored, counted alike.}
#'     \item{`stopped`}{the rule that ended the run: `"generations"`,
#'       `"patience"`, `"target"`, `"evaluations"`, `"monitor"`,
#'       `"interrupt"` or `"error"`
#'       (`"checkpoint"` in a checkpoint file of a run still going).}
#'     \item{`settings`}{a list of `population_size`, `generations` (the
#'       number the run was to reach), `num_parents`, `num_offspring`,
#'       `mutation_rate`, `num_replaced`, `mutation_sd`, `elitism`,
#'       `patience`, `target`, `fitness` (`"built-in"`, `"user"` or
#'       `"objective"`), the `genes` and `samples` (`NA` without reference
#'       data) of the reference data, `lower`, `upper`, `maximise`,
#'       `max_evaluations`, `rescore`, `restarts`, `schedule`, with a box
#'       `box_rule` (see the options in [Velmo-package]), `on_error` and
#'       `integer` (the positions of the whole-number genes).}
#'     \item{`search_state`}{what the adaptive search needs to go on exactly
#'       when the run is resumed, and `failed`, the number of evaluations
#'       that failed under `on_error = "worst"`; for `schedule = "steady"`
#'       also `arrivals` (see the section on the steady state).}
#'     \item{`seed_start`, `seed_end`}{the generator's state (`.Random.seed`)
#'       when the run started and where it ended.}
#'     \item{`version`}{the version of Velmo that ran it.}
#'     \item{`cluster`}{`TRUE` if a cluster computed fitness.}
#'     \item{`call`}{the call, with large data shown by its shape.}
#'     \item{`elapsed`}{the run's wall-clock time, a [difftime] in seconds
#'       (over all the calls that made it).}
#'     \item{`fingerprint`, `checksum`}{digests of the reference data's
#'       values and of the fitness function, and of the run itself, which
#'       `resume` checks.}
#'     \item{`cluster_retries`}{the number of blocks of rows that a cluster
#'       or a future plan lost (a worker that died or ran past `timeout`)
#'       and that went to its workers again, over every call that made the
#'       run; 0 without a cluster.}
#'   }
#'   It has [print()][print.velmo], [summary()][summary.velmo] and
#'   [plot()][plot.velmo] methods.
#' @seealso [summary.velmo()] and [plot.velmo()] to inspect a run; the
#'   operators it chains, from [initialize_population()] to [replacement()].
#' @export
#' @examples
#' set.seed(1)
#' fit <- velmo(all_expression[1:50, ], population_size = 40, generations = 30)
#' fit
#' head(fit$best)
#'
#' # Your own objective in its box: the Rastrigin function in 5 dimensions,
#' # as a function of one individual ...
#' rastrigin <- function(x) 10 * length(x) + sum(x^2 - 10 * cos(2 * pi * x))
#' set.seed(1)
#' fit <- velmo(objective = rastrigin, lower = -5.12, upper = 5.12, length = 5,
#'              max_evaluations = 5000, generations = Inf, optimum = 0)
#' fit$best_fitness
#'
#' # ... or of the whole population, which is faster, with named parameters.
#' rastrigin_rows <- function(x) 10 * ncol(x) + rowSums(x^2 - 10 * cos(2 * pi * x))
#' box <- c(a = 5.12, b = 5.12, c = 5.12)
#' set.seed(1)
#' fit <- velmo(fitness = rastrigin_rows, lower = -box, upper = box,
#'              generations = 50)
#' fit$best
#'
#' # Stop once the best fitness has stalled for 5 generations, and watch it.
#' set.seed(1)
#' fit <- velmo(all_expression[1:50, ], population_size = 40,
#'              generations = Inf, patience = 5,
#'              monitor = function(state) {
#'                if (state$generation %% 50 == 0)
#'                  cat("generation", state$generation, "best",
#'                      state$best_fitness, "\n")
#'              })
#' c(fit$stopped, fit$generations)
#'
#' # Continue it for 20 more generations.
#' more <- velmo(all_expression[1:50, ], resume = fit, generations = 20,
#'               patience = Inf)
#' more$generations
velmo <- function(reference_data = NULL,
                  population_size = 100,
                  generations = 100,
                  num_parents = ceiling(population_size / 3),
                  num_offspring = population_size,
                  mutation_rate = NULL,
                  num_replaced = num_offspring,
                  patience = Inf,
                  progress = interactive(),
                  monitor = NULL,
                  cluster = NULL,
                  fitness = NULL,
                  mutation_sd = "adaptive",
                  elitism = ceiling(population_size / 20),
                  target = if (maximise) Inf else -Inf,
                  optimum = NULL,
                  initial_population = NULL,
                  resume = NULL,
                  checkpoint = NULL,
                  checkpoint_every = 10,
                  lower = NULL,
                  upper = NULL,
                  length = NULL,
                  objective = NULL,
                  maximise = FALSE,
                  max_evaluations = Inf,
                  rescore = FALSE,
                  restarts = TRUE,
                  resume_check = c("all", "data"),
                  integer = NULL,
                  on_error = "stop",
                  timeout = Inf,
                  packages = NULL,
                  schedule = c("generations", "steady"),
                  ...) {
  call <- match.call()
  supplied <- names(call)[-1L]
  call <- compact_call(call)
  check_not_objective(reference_data)
  dots <- list(...)
  own <- objective %||% fitness
  check_flag(progress, "progress")
  check_function(monitor, "monitor")
  check_function(fitness, "fitness")
  check_function(objective, "objective")
  check_flag(maximise, "maximise")
  check_flag(rescore, "rescore")
  check_flag(restarts, "restarts")
  check_optimum(optimum)
  check_budget(max_evaluations)
  check_on_error(on_error, objective)
  check_dots(dots, own, if (!is.null(objective)) "objective" else "fitness",
             names(formals(velmo)), names(sys.call())[-1L])
  check_timeout(timeout)
  check_packages(packages)
  schedule <- check_schedule(schedule, cluster, objective %||% fitness,
                             resume, checkpoint, supplied, restarts, rescore)
  if (!is.null(checkpoint)) checkpoint <- checkpoint_path(checkpoint)
  check_count(checkpoint_every, "checkpoint_every", min = 1)
  if (!is.null(fitness) && !is.null(objective)) {
    velmo_abort(paste0("Give either `fitness` (a function of the whole ",
                       "population) or `objective` (a function of one ",
                       "individual), not both."))
  }
  if (!is.null(objective)) {
    fitness <- rowwise_fitness(objective, dots, on_error)
  } else if (!is.null(fitness) && base::length(dots) > 0L) {
    fitness <- with_dots(fitness, dots)
  }
  built_in <- is.null(fitness)
  if (built_in && inherits(resume, "velmo")) check_resume_function(resume)
  if (built_in && maximise) {
    velmo_abort(paste0("`maximise = TRUE` needs your own `fitness` or ",
                       "`objective`; the built-in squared error is always ",
                       "minimised."))
  }
  largest <- NULL
  if (!is.null(reference_data) || built_in) {
    extremes <- check_reference_data(reference_data, allow_missing = !built_in)
    # The largest value in absolute value, for the range checks and the
    # steps' units; and the double copy of other storage, made once here
    # for the fingerprint, the checks and the run alike.
    largest <- max(-extremes[[1L]], extremes[[2L]])
    reference_data <- as_double_matrix(reference_data)
    if (!built_in && is.null(lower) && is.null(rownames(reference_data)) &&
        nrow(reference_data) > ncol(reference_data)) {
      velmo_warn(sprintf(paste0("`reference_data` has %d rows and %d columns: ",
                                "velmo() reads its rows as the genes ",
                                "(parameters) and its columns as samples. If ",
                                "its rows are points, pass ",
                                "`t(reference_data)`."),
                         nrow(reference_data), ncol(reference_data)))
    }
  }
  genes <- gene_count(reference_data, initial_population, resume, lower, upper,
                      length)
  gene_names <- gene_names_of(reference_data, initial_population, resume, lower,
                              upper, genes$count)
  box <- as_box(lower, upper, genes$count, gene_names)
  whole <- integer_positions(integer, genes$count, gene_names)
  box <- integer_box(box, whole)
  resume_check <- check_resume_check(resume_check)
  fingerprint <- run_fingerprint(reference_data, own, dots = dots)

  if (is.null(resume)) {
    if (!is.null(initial_population)) {
      check_initial_population(initial_population, genes$count, gene_names,
                               genes$from)
      initial_population <- round_genes(initial_population, whole)
      if (!is.null(box)) check_in_box(initial_population, box)
      if (missing(population_size)) population_size <- nrow(initial_population)
      check_suggestions(initial_population, population_size, box, reference_data)
    } else if (missing(population_size) && is.finite(max_evaluations)) {
      population_size <- budget_population(max_evaluations)
    }
    settings <- run_settings(
      reference_data, genes$count, population_size, num_parents,
      num_offspring, mutation_rate, num_replaced, mutation_sd, elitism,
      patience, target, fitness, initial_population, maximise
    )
    settings$fitness <- if (built_in) "built-in" else if (!is.null(objective)) "objective" else "user"
    settings["lower"] <- list(box$lower)
    settings["upper"] <- list(box$upper)
    settings$maximise <- maximise
    settings$max_evaluations <- as.double(max_evaluations)
    settings$rescore <- rescore
    settings$restarts <- restarts && schedule != "steady"
    settings$schedule <- schedule
    # Read once, so that a resumed run keeps the rule it started with.
    settings["box_rule"] <- list(if (!is.null(box)) box_rule())
    settings$on_error <- on_error
    settings$integer <- whole
    if (settings$population_size > max_evaluations) {
      velmo_abort(sprintf(paste0("`max_evaluations` (%s) must allow at least ",
                                 "the first population (%d individuals)."),
                          format(max_evaluations), settings$population_size))
    }
  } else {
    settings <- resume_settings(
      resume, reference_data, fitness, objective,
      changed_on_resume(resume, intersect(fixed_on_resume, supplied),
                        environment()),
      if ("patience" %in% supplied) patience,
      if ("target" %in% supplied) target,
      if ("max_evaluations" %in% supplied) max_evaluations
    )
    fingerprint <- check_resume_fingerprint(resume, fingerprint, reference_data,
                                            resume_check)
    if ("on_error" %in% supplied) settings$on_error <- on_error
  }
  # A budget given alone is what ends the run.
  if ("max_evaluations" %in% supplied && !"generations" %in% supplied &&
      is.finite(settings$max_evaluations)) {
    generations <- Inf
  }
  check_generations(generations, settings$patience, settings$target,
                    settings$max_evaluations)
  check_run_size(settings)
  # On a cluster the objective draws from the workers' generators, which
  # the search does not use.
  if (!built_in && is.null(cluster)) {
    fitness <- guard_generator(fitness, if (!is.null(objective)) "objective" else "fitness")
  }
  warn_frozen_population(settings, generations)
  if (!is.null(reference_data)) {
    if (built_in) {
      check_squared_error_range(reference_data, "reference_data",
                                settings$genes, settings$samples, largest)
      check_squared_error_underflow(reference_data, initial_population, largest)
    } else {
      check_crossover_range(reference_data, "reference_data", largest)
    }
  }
  if (!is.null(initial_population)) {
    if (built_in) {
      check_squared_error_range(initial_population, "initial_population",
                                settings$genes, settings$samples)
    } else {
      check_crossover_range(initial_population, "initial_population")
    }
  }
  # The squared error of the data's own centre, where the optimum or the
  # pooled unit of the steps needs it: one pass for both. A run written
  # before the unit came from it (the same but for rounding) takes its unit
  # gene by gene as it did, so that it goes on along its own course.
  centred <- if (built_in && !is.null(reference_data) &&
                 ((is.null(optimum) && is.null(resume)) || pooled_units(settings))) {
    if (!is.null(resume) && package_version(resume$version) < "0.6.0") {
      NA_real_
    } else {
      centred_error(reference_data)
    }
  }
  if (is.null(optimum)) {
    optimum <- if (!is.null(resume)) {
      resume$optimum
    } else if (built_in) {
      centred
    } else {
      NA_real_
    }
  }

  if (!is.null(reference_data)) reference_data <- as_double_matrix(reference_data)
  if (!is.null(initial_population)) {
    initial_population <- as_double_matrix(initial_population)
  }
  evolve(
    reference_data = reference_data,
    gene_names = gene_names,
    settings = settings,
    generations = generations,
    fitness = fitness,
    monitor = monitor,
    cluster = cluster,
    progress = progress,
    optimum = optimum,
    initial_population = initial_population,
    resume = resume,
    checkpoint = checkpoint,
    checkpoint_every = as.integer(checkpoint_every),
    call = call,
    fingerprint = fingerprint,
    timeout = timeout,
    packages = packages,
    largest = largest,
    centred = centred
  )
}

# A function of one individual, made a function of the population: applied
# row by row (each row a vector named by the genes, with the arguments of
# `...` after it), on the workers of a cluster when one is given. One
# handler around the whole loop, not one per row, keeps the cost of a call
# that succeeds at that of the call itself; the row it failed on is still
# known. With `on_error = "worst"` a row whose call fails is scored as
# `failed_fitness`, a NaN that ranks worst and that the run can count.
rowwise_fitness <- function(objective, dots = list(), on_error = "stop") {
  force(objective)
  force(dots)
  force(on_error)
  call_one <- if (length(dots) > 0L) with_dots(objective, dots) else objective
  function(population) {
    n <- nrow(population)
    values <- double(n)
    i <- 0L
    # Set while a value is checked: an error then is Velmo's own message.
    checking <- FALSE
    repeat {
      done <- tryCatch({
        while (i < n) {
          i <- i + 1L
          value <- call_one(population[i, ])
          checking <- TRUE
          values[i] <- objective_value(value, i)
          checking <- FALSE
        }
        TRUE
      }, error = function(e) {
        if (checking) stop(e)
        if (identical(on_error, "worst")) {
          values[i] <<- failed_fitness
          return(FALSE)
        }
        velmo_abort(sprintf(paste0(
          "`objective` failed for individual %d (%s): %s. If it fails only in ",
          "corners of the box, `on_error = \"worst\"` scores such points as ",
          "worst and counts them."),
          i, format_individual(population[i, ]), conditionMessage(e)),
          "fitness", parent = e)
      })
      if (done) break
    }
    values
  }
}

# What one call of an objective returned, as a single double. A logical NA
# (what `NA` is in R) is the missing number it means.
objective_value <- function(value, i) {
  if (is.logical(value) && length(value) == 1L && is.na(value) &&
      !is.object(value)) {
    return(NA_real_)
  }
  if (!is.numeric(value) || length(value) != 1L || is.object(value)) {
    hint <- if (is.numeric(value) && length(value) > 1L && !is.object(value)) {
      paste0(" If these are residuals, return their sum of squares, e.g. ",
             "`sum(residuals^2)`; to score the whole population at once, give ",
             "a function of the population matrix as `fitness`.")
    } else {
      ""
    }
    velmo_abort(sprintf(paste0("`objective` returned %s for individual %d; it ",
                               "must return a single number.%s"),
                        describe_value(value), i, hint), "fitness")
  }
  value
}

# A function of one argument with `dots` passed on after it. The call is
# made once, with the values in it (quoted where evaluating them would
# change them, as a formula or a symbol), so that each call costs what a
# call of `fun` itself costs, not a do.call()'s rebuilding of it.
with_dots <- function(fun, dots) {
  quoted <- lapply(dots, function(value) {
    if (is.language(value)) call("quote", value) else value
  })
  call <- as.call(c(list(fun, quote(x)), quoted))
  function(x) eval(call)
}

# An individual's values for a message: the first few, named by the genes.
format_individual <- function(x, n = 6L) {
  shown <- format(utils::head(unname(x), n), digits = 7)
  if (!is.null(names(x))) shown <- paste(utils::head(names(x), n), "=", shown)
  paste0(paste(shown, collapse = ", "),
         if (base::length(x) > n) sprintf(", ... (%d genes)", base::length(x)))
}

# The score of a point where `objective` failed, under `on_error = "worst"`:
# a quiet NaN whose payload no arithmetic of R makes (R's own NA carries
# 1954), so that it ranks as worst as every NaN does and the run can count
# such points in whatever process scored them.
failed_fitness <- readBin(as.raw(c(0x7f, 0xf8, 0x76, 0x65, 0x6c, 0x6d, 0x6f, 0x21)),
                          "double", endian = "big")

count_failed <- function(values) {
  nan <- which(is.nan(values))
  if (base::length(nan) == 0L) return(0L)
  bits <- writeBin(abs(values[nan]), raw(), endian = "big")
  ref <- writeBin(failed_fitness, raw(), endian = "big")
  sum(vapply(seq_along(nan), function(k) {
    identical(bits[(8L * k - 7L):(8L * k)], ref)
  }, logical(1)))
}

# The number of genes (parameters) and the argument that fixes it.
gene_count <- function(reference_data, initial_population, resume, lower,
                       upper, length) {
  if (!is.null(length)) check_count(length, "length", min = 1)
  fixed <- list(
    reference_data = if (!is.null(reference_data)) nrow(reference_data),
    initial_population = if (is.matrix(initial_population)) ncol(initial_population),
    resume = if (inherits(resume, "velmo")) resume$settings$genes,
    lower = if (base::length(lower) > 1L) base::length(lower),
    upper = if (base::length(upper) > 1L) base::length(upper),
    length = length
  )
  fixed <- fixed[!vapply(fixed, is.null, logical(1))]
  if (!is.null(length)) {
    other <- fixed[names(fixed) != "length" &
                     vapply(fixed, function(n) n != length, logical(1))]
    if (base::length(other) > 0L) {
      velmo_abort(sprintf(paste0(
        "`length` (%s) disagrees with `%s`, which gives %d parameters: drop ",
        "`length`, or make them agree."),
        format(length), names(other)[1], as.integer(other[[1]])))
    }
  }
  if (base::length(fixed) == 0L) {
    if (!is.null(lower) || !is.null(upper)) {
      velmo_abort(paste0("`lower` and `upper` are single numbers, and no other ",
                         "argument says how many parameters there are: give ",
                         "`length` (e.g. `length = 8`), or one bound per ",
                         "parameter (e.g. `lower = rep(0, 8)`)."))
    }
    velmo_abort(paste0("velmo() needs `reference_data`, or a box (`lower` and ",
                       "`upper`, one value per parameter) with your own ",
                       "`fitness` or `objective`, or an `initial_population`."))
  }
  list(count = as.integer(fixed[[1]]), from = names(fixed)[1])
}

# A single number bounds every gene, so its name (as `c(a = 1)` has) names
# none of them unless there is only one.
gene_names_of <- function(reference_data, initial_population, resume, lower,
                          upper, count = NULL) {
  if (!is.null(reference_data)) return(rownames(reference_data))
  if (inherits(resume, "velmo")) return(colnames(resume$population))
  if (is.matrix(initial_population) && !is.null(colnames(initial_population))) {
    return(colnames(initial_population))
  }
  per_gene <- function(x) if (is.null(count) || base::length(x) == count) names(x)
  per_gene(lower) %||% per_gene(upper)
}

# The settings of a new run, checked and in the types the routines take.
run_settings <- function(reference_data, genes, population_size, num_parents,
                         num_offspring, mutation_rate, num_replaced,
                         mutation_sd, elitism, patience, target, fitness,
                         initial_population, maximise) {
  check_count(population_size, "population_size", min = 1)
  if (!is.null(initial_population)) {
    if (population_size < nrow(initial_population)) {
      velmo_abort(sprintf(paste0("`population_size` (%s) must be at least the number ",
                                 "of rows of `initial_population` (%d): drop rows, ",
                                 "or raise `population_size`."),
                          format(population_size), nrow(initial_population)), "argument")
    }
  }
  check_count(num_parents, "num_parents", min = 1)
  check_count(num_offspring, "num_offspring")
  if (is.null(mutation_rate)) mutation_rate <- default_rate(mutation_sd, genes, num_parents)
  check_rate(mutation_rate, "mutation_rate")
  check_count(num_replaced, "num_replaced")
  check_patience(patience)
  check_target(target, maximise)
  check_mutation_sd(mutation_sd, genes)
  check_count(elitism, "elitism")
  check_not_above(num_parents, "num_parents", population_size, "population_size")
  check_not_above(num_replaced, "num_replaced", num_offspring, "num_offspring")
  check_not_above(elitism, "elitism", population_size, "population_size")
  list(
    population_size = as.integer(population_size),
    generations = NA_real_,
    num_parents = as.integer(num_parents),
    num_offspring = as.integer(num_offspring),
    mutation_rate = as.double(mutation_rate),
    num_replaced = as.integer(num_replaced),
    mutation_sd = if (is.character(mutation_sd)) mutation_sd else as.double(mutation_sd),
    elitism = as.integer(elitism),
    patience = as.double(patience),
    target = as.double(target),
    fitness = if (is.null(fitness)) "built-in" else "user",
    genes = as.integer(genes),
    samples = if (!is.null(reference_data)) ncol(reference_data) else NA_integer_
  )
}

# Steps along the principal axes of a few dozen genes move more of them at
# once: on the tuning problems of bench/suite.R a rate of 0.5 ended closer
# to the optimum than 0.2 (bench/README.md has the figures), which stays
# the rate for the example data's 500 genes. With no more parents than
# genes, whose covariance is learnt over many generations, 0.2 did better
# on the rotated problems at 40 to 60 genes (bench/README.md, axes_limit).
default_rate <- function(mutation_sd, genes, num_parents = Inf) {
  axes <- identical(mutation_sd, "adaptive") && genes > 1L &&
    genes <= search_defaults$encoding_max_genes && num_parents > genes
  if (axes) 0.5 else 0.2
}

# A resumed run keeps the settings it was started with; only its stopping
# rules may change. These are the arguments that would change them.
fixed_on_resume <- c("population_size", "num_parents", "num_offspring",
                     "mutation_rate", "num_replaced", "mutation_sd", "elitism",
                     "initial_population", "lower", "upper", "length",
                     "maximise", "rescore", "restarts", "integer")

resume_settings <- function(resume, reference_data, fitness, objective,
                            given, patience, target, max_evaluations) {
  check_resume(resume, reference_data)
  if (length(given) > 0) {
    velmo_abort(sprintf(paste0("%s cannot be changed when resuming a run; ",
                               "`resume` brings %s own."),
                        paste0("`", given, "`", collapse = ", "),
                        if (length(given) == 1) "its" else "their"), "resume")
  }
  settings <- resume$settings
  kind <- settings$fitness
  if (identical(kind, "user") && (is.null(fitness) || !is.null(objective))) {
    velmo_abort(paste0("`resume` is a run of your own `fitness` function: pass the ",
                       "same function as `fitness` again."), "resume")
  }
  if (identical(kind, "objective") && is.null(objective)) {
    velmo_abort(paste0("`resume` is a run of your own `objective` function: pass the ",
                       "same function as `objective` again."), "resume")
  }
  if (identical(kind, "built-in") && !is.null(fitness)) {
    velmo_abort(paste0("`resume` is a run of the built-in squared error; a run ",
                       "cannot change its `fitness`."), "resume")
  }
  # Runs made before these settings existed had none of them.
  defaults <- list(maximise = FALSE, max_evaluations = Inf, rescore = TRUE,
                   restarts = FALSE, on_error = "stop", integer = integer(),
                   schedule = "generations")
  for (name in names(defaults)) {
    if (is.null(settings[[name]])) settings[[name]] <- defaults[[name]]
  }
  if (!is.null(settings$lower) && is.null(settings$box_rule)) {
    settings$box_rule <- "reflect"
  }
  if (!is.null(patience)) {
    check_patience(patience)
    settings$patience <- as.double(patience)
  }
  if (!is.null(target)) {
    check_target(target, settings$maximise)
    settings$target <- as.double(target)
  }
  if (!is.null(max_evaluations)) {
    check_budget(max_evaluations)
    settings$max_evaluations <- as.double(max_evaluations)
  }
  settings
}

