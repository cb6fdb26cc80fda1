#' Blend pairs of parents into offspring
#'
#' Each offspring is the gene-by-gene mean of two parents drawn at random,
#' with replacement (both may be the same row). Two uniform random numbers
#' are drawn per offspring, in offspring order.
#'
#' @param parents A numeric matrix with one parent per row, as returned by
#'   [selection()]. It needs at least one row unless `num_offspring` is 0.
#' @param num_offspring The number of offspring to create: a single
#'   non-negative whole number.
#' @return A numeric matrix with `num_offspring` rows and `ncol(parents)`
#'   columns. Its only attribute is `dim`.
#' @family operators
#' @export
#' @examples
#' parents <- rbind(c(0, 0, 0), c(2, 4, 6))
#' set.seed(1)
#' crossover(parents, num_offspring = 4)
crossover <- function(parents, num_offspring) {
  check_numeric_matrix(parents, "parents")
  check_count(num_offspring, "num_offspring")
  check_parent_rows(parents, num_offspring)
  call_operator(crossover_cpp(as_double_matrix(parents), as.integer(num_offspring)))
}
