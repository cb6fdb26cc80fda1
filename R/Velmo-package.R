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
