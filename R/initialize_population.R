#' Draw a first population from the reference data
#'
#' Each gene of each new individual takes the value that one sample of
#' `reference_data`, chosen at random for that gene and that individual,
#' holds for the gene. An individual is therefore in general a mixture of
#' several samples, not a copy of one.
#'
#' One uniform random number is drawn per gene and individual, individual by
#' individual, so under [set.seed()] the result is reproduced exactly.
#'
#' @param reference_data A numeric matrix with one gene per row and one
#'   sample per column. Integer and logical matrices are used as doubles.
#' @param population_size The number of individuals to create: a single
#'   non-negative whole number.
#' @return A numeric matrix with `population_size` rows (individuals) and
#'   `nrow(reference_data)` columns (genes). Its only attribute is `dim`.
#' @seealso [velmo()] for a whole run; [evaluate_fitness()] to score the
#'   population.
#' @family operators
#' @export
#' @examples
#' reference <- matrix(c(1, 2, 3, 10, 20, 30), nrow = 2)
#' set.seed(1)
#' initialize_population(reference, 4)
initialize_population <- function(reference_data, population_size) {
  check_numeric_matrix(reference_data, "reference_data")
  check_count(population_size, "population_size")
  check_reference_samples(reference_data, population_size)
  call_operator(initialize_population_cpp(as_double_matrix(reference_data),
                                          as.integer(population_size)))
}
