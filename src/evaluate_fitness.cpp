#include "fitness.h"

// [[Rcpp::export]]
Rcpp::NumericVector evaluate_fitness_cpp(
    const Rcpp::NumericMatrix& reference_data,
    const Rcpp::NumericMatrix& population) {
  const velmo::Shape ref = velmo::shape_of(reference_data, "reference_data");
  const velmo::Shape pop = velmo::shape_of(population, "population");
  const R_xlen_t genes = ref.nrow;
  const R_xlen_t samples = ref.ncol;
  const R_xlen_t size = pop.nrow;
  if (size > 0 && genes > 0 && samples > 0 && pop.ncol < genes) {
    throw std::invalid_argument(
        "`population` has " + std::to_string(pop.ncol) +
        " columns but `reference_data` has " + std::to_string(genes) +
        " rows (genes): each individual needs one value per gene.");
  }

  Rcpp::NumericVector fitness = velmo::new_vector(size);
  if (size == 0 || genes == 0 || samples == 0) return fitness;

  velmo::squared_error(reference_data.begin(), genes, samples,
                       population.begin(), size, fitness.begin(),
                       [] { Rcpp::checkUserInterrupt(); });
  return fitness;
}
