#' Write offspring into the population
#'
#' Returns a copy of `population` in which the first `num_replaced` rows of
#' `offspring` have been written over rows drawn at random, with replacement:
#' a row may be hit more than once (the later offspring stays) and some rows
#' may not be hit at all. One uniform random number is drawn per replaced
#' row. The best individual can therefore be overwritten; [velmo()] keeps
#' it separately.
#'
#' @param population A numeric matrix with one individual per row.
#' @param offspring A numeric matrix with at least `num_replaced` rows and
#'   one column per column of `population` (with the same names, where both
#'   carry names), as returned by [mutation()].
#' @param num_replaced The number of offspring to write: a single
#'   non-negative whole number. It may exceed `nrow(population)`.
#' @return A numeric matrix of the same shape as `population`, with all its
#'   attributes (row and column names included).
#' @family operators
#' @export
#' @examples
#' population <- matrix(0, nrow = 4, ncol = 2)
#' offspring <- matrix(1:4, nrow = 2)
#' set.seed(1)
#' replacement(population, offspring, num_replaced = 2)
replacement <- function(population, offspring, num_replaced) {
  check_numeric_matrix(population, "population")
  check_numeric_matrix(offspring, "offspring")
  check_gene_columns(offspring, "offspring", ncol(population),
                     colnames(population), "population")
  check_count(num_replaced, "num_replaced")
  check_replacement_rows(population, offspring, num_replaced)
  call_operator(replacement_cpp(as_double_matrix(population),
                                as_double_matrix(offspring),
                                as.integer(num_replaced)))
}
