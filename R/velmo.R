#' Run a genetic algorithm against reference data
#'
#' `velmo()` searches for the individual (one value per gene) with the lowest
#' squared error against every sample of `reference_data`. It draws a first
#' population with [initialize_population()] and then, generation after
#' generation, scores the population ([evaluate_fitness()]), keeps the
#' fittest rows as parents ([selection()]), blends pairs of them into
#' offspring ([crossover()]), perturbs the offspring ([mutation()]) and writes
#' them over random rows of the population ([replacement()]).
#'
#' @section Generations: Generation 0 is the first population; generation
#'   `g` is the population that `g` rounds of selection, crossover, mutation
#'   and replacement have produced. Every one of them is scored, the last one
#'   too, so a run of `generations` generations evaluates fitness
#'   `generations + 1` times and the result holds the final population
#'   together with its fitness. Scoring draws no random numbers.
#'
#'   Replacement writes offspring over random rows, so the best individual of
#'   a generation may be lost in the next. `velmo()` keeps the best
#'   individual of all scored generations (the earliest one if several tie).
#'
#' @section Reproducibility: The only random numbers a run draws are those of
#'   the operators, in the order above: under [set.seed()] a run is
#'   reproduced exactly, and afterwards the generator stands where the same
#'   chain of [initialize_population()], [selection()], [crossover()],
#'   [mutation()] and [replacement()] calls would have left it. Neither the
#'   progress bar nor the bookkeeping draws any; the generator's state is
#'   restored after each call of `monitor`, so a monitor that draws random
#'   numbers does not change the run. A `cluster` changes where fitness is
#'   computed, not its value.
#'
#' @section Clusters: With a `cluster`, the reference data is sent to each
#'   worker once when the run starts (or was sent by [prepare_cluster()])
#'   and freed when it ends; each generation the population's rows go out in
#'   one contiguous block per worker and their fitness comes back. Small
#'   populations, and reference data with few samples, are scored in this
#'   session, where they are faster. On one machine's cores use
#'   `cl <- parallel::makePSOCKcluster(2)` (or `parallel::makeForkCluster(2)`
#'   on Linux and macOS); across machines, a PSOCK cluster of host names,
#'   `parallel::makePSOCKcluster(c("host1", "host2"))`, starts the workers
#'   over `ssh`, and Velmo, in the same version, must be installed on every
#'   host. Call `parallel::stopCluster(cl)` afterwards. A worker that cannot
#'   load Velmo or dies during the run ends it with an error naming the
#'   worker by index and host. [prepare_cluster()] has the details.
#'
#' @section Defaults: The defaults are tuned on [all_expression] (500 genes,
#'   128 samples): 100 generations of 100 individuals, a third of them kept as
#'   parents, as many offspring as individuals and a mutation rate of 0.2 get
#'   within about 1.5% of the exact optimum in well under a second. More
#'   parents make the population lose diversity more slowly; more mutation
#'   explores more but converges less tightly.
#'
#' @param reference_data A numeric matrix with one gene per row and one
#'   sample per column, with finite values. Its row names name the genes of
#'   the best individual.
#' @param population_size The number of individuals: a single positive whole
#'   number.
#' @param generations The number of generations to run: a single
#'   non-negative whole number. With 0 only the first population is drawn and
#'   scored.
#' @param num_parents The number of fittest individuals kept as parents each
#'   generation: a positive whole number, at most `population_size`.
#' @param num_offspring The number of offspring bred each generation: a
#'   non-negative whole number.
#' @param mutation_rate The probability with which each gene of an offspring
#'   is shifted by a normal deviate with standard deviation 0.1: a number
#'   between 0 and 1.
#' @param num_replaced The number of offspring written into the population
#'   each generation: a non-negative whole number, at most `num_offspring`.
#'   Target rows are drawn with replacement, so even `population_size`
#'   offspring leave some rows untouched.
#' @param patience Stop early once the best fitness has not improved for this
#'   many generations: a positive whole number, or `Inf` (the default) to
#'   always run all `generations`.
#' @param progress Show a progress bar with the generation, the best fitness
#'   so far and the estimated time left? `TRUE` or `FALSE`; by default only in
#'   interactive sessions.
#' @param monitor `NULL`, or a function called after each generation is
#'   scored (generation 0 included) with one argument, a list with elements
#'   `generation`, `population`, `fitness` (of that generation), `best`,
#'   `best_fitness` and `best_generation` (the best individual so far, its
#'   fitness and the generation that found it). Its value is ignored.
#' @param cluster `NULL` to compute fitness in this R session, or a cluster
#'   from [parallel::makeCluster()] over whose workers fitness evaluation is
#'   spread, or one returned by [prepare_cluster()]. The result is identical
#'   either way; see the section on clusters.
#' @return An object of class `velmo`, a list with elements
#'   \describe{
#'     \item{`best`}{the best individual found: a numeric vector with one
#'       value per gene, named by `rownames(reference_data)`.}
#'     \item{`best_fitness`}{its fitness.}
#'     \item{`best_generation`}{the generation whose population held it
#'       (0 for the first population).}
#'     \item{`history`}{a data frame with one row per scored generation and
#'       columns `generation`, `best`, `mean` and `median`: the smallest, mean
#'       and median fitness of that generation's population.}
#'     \item{`population`, `fitness`}{the final population (a matrix with one
#'       individual per row, as [replacement()] returns it) and its fitness.}
#'     \item{`optimum`}{the fitness of the exact optimum, the individual made of
#'       the row means of `reference_data`.}
#'     \item{`generations`}{the number of generations run.}
#'     \item{`stopped`}{why the run ended: `"generations"` or `"patience"`.}
#'     \item{`settings`}{a list of the arguments `population_size`,
#'       `generations`, `num_parents`, `num_offspring`, `mutation_rate`,
#'       `num_replaced` and `patience`, and the `genes` and `samples` of the
#'       reference data.}
#'     \item{`call`}{the matched call.}
#'     \item{`elapsed`}{the run's wall-clock time, a [difftime] in seconds.}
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
#' # Stop once the best fitness has stalled for 5 generations, and watch it.
#' set.seed(1)
#' fit <- velmo(all_expression[1:50, ], population_size = 40,
#'              generations = 200, patience = 5,
#'              monitor = function(state) {
#'                if (state$generation %% 50 == 0)
#'                  cat("generation", state$generation, "best",
#'                      state$best_fitness, "\n")
#'              })
#' c(fit$stopped, fit$generations)
velmo <- function(reference_data,
                  population_size = 100,
                  generations = 100,
                  num_parents = ceiling(population_size / 3),
                  num_offspring = population_size,
                  mutation_rate = 0.2,
                  num_replaced = num_offspring,
                  patience = Inf,
                  progress = interactive(),
                  monitor = NULL,
                  cluster = NULL) {
  call <- match.call()
  check_reference_data(reference_data)
  check_count(population_size, "population_size", min = 1)
  check_count(generations, "generations")
  check_count(num_parents, "num_parents", min = 1)
  check_count(num_offspring, "num_offspring")
  check_rate(mutation_rate, "mutation_rate")
  check_count(num_replaced, "num_replaced")
  check_patience(patience)
  check_flag(progress, "progress")
  if (!is.null(monitor) && !is.function(monitor)) {
    abort_arg("monitor", "`NULL` or a function", monitor)
  }
  check_not_above(num_parents, "num_parents", population_size, "population_size")
  check_not_above(num_replaced, "num_replaced", num_offspring, "num_offspring")

  settings <- list(
    population_size = as.integer(population_size),
    generations = as.integer(generations),
    num_parents = as.integer(num_parents),
    num_offspring = as.integer(num_offspring),
    mutation_rate = as.double(mutation_rate),
    num_replaced = as.integer(num_replaced),
    patience = patience,
    genes = nrow(reference_data),
    samples = ncol(reference_data)
  )
  population_size <- settings$population_size
  generations <- settings$generations
  num_parents <- settings$num_parents
  num_offspring <- settings$num_offspring
  num_replaced <- settings$num_replaced

  started <- proc.time()[["elapsed"]]
  evaluator <- fitness_evaluator(reference_data, cluster)
  on.exit(evaluator$finish(), add = TRUE)

  slots <- generations + 1L
  history_best <- history_mean <- history_median <- rep(NA_real_, slots)
  best <- NULL
  best_fitness <- NA_real_
  best_generation <- NA_integer_
  stopped <- "generations"
  bar <- if (progress && generations > 0L) start_progress(generations, environment())

  population <- initialize_population_cpp(reference_data, population_size)
  generation <- 0L
  repeat {
    fitness <- evaluator$evaluate(population)
    slot <- generation + 1L
    row <- which.min(fitness)
    if (length(row) == 1L) {
      history_best[slot] <- fitness[row]
      # Strictly better only: on ties the earliest generation keeps the title.
      if (is.null(best) || is.na(best_fitness) || fitness[row] < best_fitness) {
        best <- population[row, ]
        best_fitness <- fitness[row]
        best_generation <- generation
      }
    } else if (is.null(best)) {
      # Nothing comparable (all NaN): keep the first row so the result is whole.
      best <- population[1L, ]
      best_fitness <- fitness[1L]
      best_generation <- generation
    }
    history_mean[slot] <- mean(fitness)
    history_median[slot] <- stats::median(fitness)

    if (!is.null(monitor)) {
      call_monitor(monitor, list(
        generation = generation,
        population = population,
        fitness = fitness,
        best = name_genes(best, reference_data),
        best_fitness = best_fitness,
        best_generation = best_generation
      ))
    }

    if (generation >= generations) break
    if (generation - best_generation >= patience) {
      stopped <- "patience"
      break
    }

    parents <- selection_cpp(population, fitness, num_parents)
    offspring <- crossover_cpp(parents, num_offspring)
    offspring <- mutation_cpp(offspring, mutation_rate)
    population <- replacement_cpp(population, offspring, num_replaced)
    generation <- generation + 1L
    if (!is.null(bar)) update_progress(bar, generation, environment())
  }
  if (!is.null(bar)) finish_progress(bar, environment())
  elapsed <- proc.time()[["elapsed"]] - started

  kept <- seq_len(generation + 1L)
  new_velmo(
    best = name_genes(best, reference_data),
    best_fitness = best_fitness,
    best_generation = best_generation,
    history = data.frame(
      generation = kept - 1L,
      best = history_best[kept],
      mean = history_mean[kept],
      median = history_median[kept]
    ),
    population = population,
    fitness = fitness,
    optimum = optimum_fitness(reference_data),
    generations = generation,
    stopped = stopped,
    settings = settings,
    call = call,
    elapsed = as.difftime(elapsed, units = "secs")
  )
}

# The class constructor: one place that fixes the fields and their order.
new_velmo <- function(best, best_fitness, best_generation, history,
                      population, fitness, optimum, generations, stopped,
                      settings, call, elapsed) {
  structure(
    list(
      best = best,
      best_fitness = best_fitness,
      best_generation = as.integer(best_generation),
      history = history,
      population = population,
      fitness = fitness,
      optimum = optimum,
      generations = as.integer(generations),
      stopped = stopped,
      settings = settings,
      call = call,
      elapsed = elapsed
    ),
    class = "velmo"
  )
}

# For this squared error the best possible individual holds each gene's mean
# over the samples; its fitness is the floor that no run can go below.
optimum_fitness <- function(reference_data) {
  centre <- matrix(rowMeans(reference_data), nrow = 1L)
  evaluate_fitness_cpp(reference_data, centre)
}

name_genes <- function(individual, reference_data) {
  names(individual) <- rownames(reference_data)
  individual
}

# Whatever random numbers the monitor draws, the run continues from the
# generator state the operators left.
call_monitor <- function(monitor, state) {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(restore_seed(seed), add = TRUE)
  monitor(state)
  invisible(NULL)
}

restore_seed <- function(seed) {
  if (is.null(seed)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  } else {
    assign(".Random.seed", seed, envir = globalenv())
  }
}

check_reference_data <- function(x) {
  check_numeric_matrix(x, "reference_data")
  if (nrow(x) == 0L || ncol(x) == 0L) {
    stop(sprintf(paste0("`reference_data` must have at least one gene (row) ",
                        "and one sample (column), not %d x %d."),
                 nrow(x), ncol(x)), call. = FALSE)
  }
  bad <- sum(!is.finite(x))
  if (bad > 0) {
    stop(sprintf(paste0("`reference_data` must contain only finite values, ",
                        "but %d %s missing or infinite."),
                 bad, if (bad == 1) "value is" else "values are"),
         call. = FALSE)
  }
  invisible(x)
}

check_patience <- function(x) {
  ok <- is_single_number(x) && x >= 1 && (is.infinite(x) || x == round(x))
  if (!ok) abort_arg("patience", "a single positive whole number or `Inf`", x)
  invisible(x)
}

check_not_above <- function(x, arg, limit, limit_arg) {
  if (x > limit) {
    stop(sprintf("`%s` must be at most `%s` (%s), not %s.", arg, limit_arg,
                 format(limit), format(x)), call. = FALSE)
  }
  invisible(x)
}
