#' Velmo: fast and reproducible genetic algorithms over real-valued individuals
#'
#' Velmo runs a genetic algorithm whose individuals are rows of real numbers.
#' Its compiled core supplies six operators: [initialize_population()],
#' [evaluate_fitness()], [selection()], [crossover()], [mutation()] and
#' [replacement()]; [velmo()] chains them into whole generations, and
#' [print()][print.velmo], [summary()][summary.velmo] and [plot()][plot.velmo]
#' show the result. Every random number comes from R's own generator, so
#' [set.seed()] reproduces a run draw for draw.
#'
#' The guide, `vignette("velmo", package = "Velmo")`, walks through a run,
#' a fitness function of your own, the mutation step, stopping rules,
#' resuming a run and clusters, and maps the arguments of the GA and DEoptim
#' packages to those of [velmo()].
#'
#' @section Progress bar: `velmo(progress = TRUE)` shows the generation, the
#'   best fitness so far, the share of generations done and the time left,
#'   drawn by the cli package. cli shows a bar only once a run has lasted
#'   two seconds, so shorter runs show none; `options(cli.progress_show_after
#'   = 0)` shows it from the start. A `monitor` that prints gets clean lines:
#'   the bar steps aside while it runs.
#'
#' @section Errors: Every error the package's functions raise has the class
#'   `"velmo_error"`, a class that says what kind of error it is, and as its
#'   call the call of the function you called: `"velmo_error_argument"` for
#'   an argument of the wrong type, shape or range;
#'   `"velmo_error_contract"` for arguments of an operator that do not fit
#'   together (as too few rows with a finite fitness for `num_parents`);
#'   `"velmo_error_memory"` for memory that could not be had;
#'   `"velmo_error_fitness"` for what your `fitness` or `objective`
#'   returned; `"velmo_error_run"` for a run that failed (see [velmo()]);
#'   `"velmo_error_cluster"`, `"velmo_error_checkpoint"` and
#'   `"velmo_error_resume"` for a cluster, a checkpoint and a run given as
#'   `resume`. The errors of the last four kinds also keep the classes of
#'   earlier versions, `"velmo_run_error"`, `"velmo_cluster_error"`,
#'   `"velmo_checkpoint_error"` and `"velmo_resume_error"`. Warnings have
#'   the class `"velmo_warning"`.
#'
#' @section Options: Velmo reads these options; each is checked where it is
#'   read, and `options(NAME = NULL)` restores its default.
#'   \describe{
#'     \item{`velmo.box_rule`}{how [velmo()] brings a mutated gene that left
#'       the box back into it: `"reflect"` (the default) folds it back at the
#'       bound it crossed, `"clamp"` sets it on that bound. It changes a run's
#'       course, so it is read once, when a run with a box starts, and kept
#'       in the run's settings (`fit$settings$box_rule`, covered by its
#'       checksum): a resumed run goes on with the rule it was started with,
#'       whatever the option says then.}
#'     \item{`velmo.cluster_min_samples`, `velmo.cluster_min_work`}{when the
#'       built-in squared error is worth computing on a cluster's workers:
#'       reference data of at least this many samples (by default
#'       `r cluster_min_samples_default`), and at least this many squared
#'       differences saved by splitting the population (by default
#'       `r format(cluster_min_work_default, scientific = TRUE)`); see
#'       [prepare_cluster()]. They only choose where fitness is computed, not
#'       its values, so they are read at every evaluation and a run is the
#'       same whatever they are.}
#'     \item{`cli.progress_show_after`}{cli's own option: the seconds a run
#'       lasts before its progress bar shows (2 by default).}
#'   }
#'
#' @examples
#' # A short run on 50 of the example probes.
#' set.seed(1)
#' fit <- velmo(all_expression[1:50, ], population_size = 40, generations = 30)
#' fit
#' plot(fit)
#'
#' # The same seed gives the same run.
#' set.seed(1)
#' again <- velmo(all_expression[1:50, ], population_size = 40,
#'                generations = 30)
#' identical(again$best, fit$best)
#' @useDynLib Velmo, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"

# The help page of the run methods; print.R and plot.R add to it.
#' Inspect a Velmo run
#'
#' `print()` shows a run in a few lines, the best individual among them,
#' `summary()` gives its settings, how it ended, how far its best fitness
#' lies above the optimum and the best individual gene by gene within its
#' box, marking the values on a bound, `coef()` returns the best individual,
#' and `plot()` draws its convergence. Both `print()` and `summary()` show
#' the first 12 genes and say how many more there are.
#'
#' With the built-in squared error the optimum is exact: the fitness of the
#' individual made of the reference data's row means, which no individual can
#' beat. With a fitness function of your own the optimum is unknown unless
#' you gave it to [velmo()] as `optimum`; without it, print, summary and plot
#' say nothing about an optimum.
#'
#' Fitness figures are shown to 7 significant digits and the distance above
#' the optimum to as many decimals as the best fitness, so the three figures
#' line up.
#'
#' @param x,object An object of class `velmo`, as returned by [velmo()], or,
#'   for the `print()` method of summaries, one of class `summary.velmo`.
#' @param ... For `plot()`, further graphical parameters: `pch`, `cex` and
#'   `bg` go to the lines, everything else (such as `sub`, `las`, `axes` or
#'   `panel.first`) to [graphics::plot.default()], which draws the frame.
#'   Ignored by the other methods.
#' @return `print()` returns `x` invisibly; `coef()` the best individual, a
#'   numeric vector named by the genes (a gene without a name is named by its
#'   position: `gene1`, `gene2`, ...). `summary()` returns an object of
#'   class `summary.velmo`, a list with elements `call`, `settings`,
#'   `fitness` (`"built-in"`, `"user"` or `"objective"`), `cluster` (whether
#'   a cluster computed fitness), `generations`, `stopped`, `best_fitness`,
#'   `best_generation`, `optimum` (`NA` when unknown), `gap` (best fitness
#'   minus optimum), `relative_gap` (`gap / optimum`, `NA` unless both are
#'   finite and the optimum is positive), `solution` (a data frame of one
#'   row per gene, with columns `gene`, `value` (the best individual),
#'   `lower` and `upper` (its box, `NA` for a run without one) and
#'   `at_bound` (`"lower"` or `"upper"` for a value within 1e-4 of the box's
#'   width from that bound, which suggests that the optimum lies on it or
#'   beyond, else `NA`)), `final_fitness` (minimum, median,
#'   mean and maximum fitness of the final population), `last_step` (the
#'   standard deviation of the mutation step that bred the last generation,
#'   `NA` before any or for steps per gene), `evaluations` (the individuals
#'   scored, `NA` for runs that did not count them), `restarts` (how many
#'   times the search restarted), `final_size` (the final population's
#'   number of individuals, which restarts may change), `elapsed` and
#'   `per_generation` (seconds per generation, `NA` for a run of no
#'   generations). `plot()` returns `x` invisibly.
#' @name velmo-methods
#' @order 0
#' @seealso [velmo()]
#' @examples
#' set.seed(1)
#' fit <- velmo(all_expression[1:50, ], population_size = 40, generations = 30)
#' print(fit)
#' summary(fit)
#' head(coef(fit))
#' plot(fit)
#' plot(fit, gap = TRUE)
#'
#' # Zoom in on the late generations, with each generation's own best and the
#' # median besides the best so far.
#' plot(fit, xlim = c(10, 30), show = c("best_so_far", "best", "median"))
NULL
