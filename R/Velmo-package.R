#' Velmo: fast and reproducible genetic algorithms over real-valued individuals
#'
#' Velmo runs a genetic algorithm whose individuals are rows of real numbers.
#' Its compiled core supplies six operators: [initialize_population()],
#' [evaluate_fitness()], [selection()], [crossover()], [mutation()] and
#' [replacement()]; [velmo()] chains them into whole generations. Every
#' random number comes from R's own generator, so [set.seed()] reproduces a
#' run draw for draw.
#'
#' @keywords internal
#' @useDynLib Velmo, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
