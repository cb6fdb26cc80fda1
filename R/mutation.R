#' Perturb offspring with Gaussian noise
#'
#' Returns a copy of `offspring` in which each gene, independently and with
#' probability `mutation_rate`, has been shifted by a normal deviate with mean
#' 0 and standard deviation 0.1. Genes are visited row by row; each costs one
#' uniform random number, and each mutated gene one normal random number
#' right after it.
#'
#' @param offspring A numeric matrix with one individual per row, as returned
#'   by [crossover()].
#' @param mutation_rate The probability with which each gene is changed: a
#'   single number between 0 and 1.
#' @return A numeric matrix of the same shape as `offspring`, with all its
#'   attributes (row and column names included).
#' @family operators
#' @export
#' @examples
#' offspring <- matrix(0, nrow = 2, ncol = 4)
#' set.seed(1)
#' mutation(offspring, mutation_rate = 0.5)
mutation <- function(offspring, mutation_rate) {
  check_numeric_matrix(offspring, "offspring")
  check_rate(mutation_rate, "mutation_rate")
  call_operator(mutation_cpp(as_double_matrix(offspring), as.double(mutation_rate)))
}
