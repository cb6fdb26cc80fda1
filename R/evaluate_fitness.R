#' Score a population against the reference data
#'
#' The fitness of an individual is its squared error against every sample:
#' the sum over genes and samples of `(reference_data[j, k] - individual[j])^2`.
#' Lower is better. For each gene the squared differences are summed over
#' the samples in order, and those per-gene sums are added in gene order, so
#' the result is the same on every platform.
#'
#' Missing values are not skipped: an `NA` or `NaN` that enters an
#' individual's sum makes its fitness `NA` or `NaN`.
#'
#' @inheritParams initialize_population
#' @param population A numeric matrix with one individual per row and one
#'   column per gene, i.e. per row of `reference_data`. Where both carry
#'   names, its column names must be the row names of `reference_data`, in
#'   the same order.
#' @param cluster `NULL` to compute in this R session; a cluster of the
#'   parallel package's kind (PSOCK, FORK, `parallelly::makeClusterPSOCK()`,
#'   `mirai::make_cluster()`) on which to spread the computation; `"future"`
#'   for the workers of the current `future::plan()`; or an object returned
#'   by [prepare_cluster()], which keeps `reference_data` on the workers
#'   across calls. The result is the same; a cluster is only used where it
#'   pays, for reference data with many samples (see [prepare_cluster()]).
#' @return A numeric vector with one fitness value per row of `population`.
#' @family operators
#' @export
#' @examples
#' reference <- matrix(c(1, 0, 3, 4), nrow = 2)
#' population <- rbind(c(2, 2), c(1, 0), rowMeans(reference))
#' evaluate_fitness(reference, population)
evaluate_fitness <- function(reference_data, population, cluster = NULL) {
  check_numeric_matrix(reference_data, "reference_data")
  check_numeric_matrix(population, "population")
  check_gene_columns(population, "population", nrow(reference_data),
                     rownames(reference_data), "reference_data")
  reference_data <- call_operator(as_double_matrix(reference_data))
  population <- call_operator(as_double_matrix(population))
  if (is.null(cluster)) {
    return(call_operator(evaluate_fitness_cpp(reference_data, population)))
  }
  evaluator <- fitness_evaluator(reference_data, cluster)
  on.exit(evaluator$finish(), add = TRUE)
  evaluator$evaluate(population)
}
