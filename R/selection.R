#' Keep the fittest individuals as parents
#'
#' Returns the `num_parents` rows of `population` with the smallest
#' fitness, best first, each row at most once. Ties go to the row that comes
#' first. Rows whose fitness is `NA`, `NaN` or `Inf` are never chosen, so at
#' least `num_parents` rows must have a fitness below `Inf`. No random
#' numbers are drawn.
#'
#' @param population A numeric matrix with one individual per row.
#' @param fitness A numeric vector with one value per row of `population`,
#'   as returned by [evaluate_fitness()]; lower is better.
#' @param num_parents The number of parents to keep: a single non-negative
#'   whole number.
#' @return A numeric matrix with `num_parents` rows and `ncol(population)`
#'   columns. Its only attribute is `dim`: row and column names are dropped.
#' @family operators
#' @export
#' @examples
#' population <- matrix(1:8, nrow = 4)
#' selection(population, fitness = c(2, 1, 1, 3), num_parents = 3)
selection <- function(population, fitness, num_parents) {
  check_numeric_matrix(population, "population")
  check_numeric_vector(fitness, "fitness")
  check_fitness_length(fitness, population)
  check_count(num_parents, "num_parents")
  if (num_parents > 0) check_eligible_parents(fitness, num_parents)
  call_operator(selection_cpp(as_double_matrix(population), as.double(fitness),
                              as.integer(num_parents)))
}
