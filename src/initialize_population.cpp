/*
 * Fills each cell of the result with the same gene's value from a sample drawn anew for that cell,
 * so one row can mix samples and the reference's rows become the result's columns.
 */
#include "velmo.h"

// [[Rcpp::export]]
Rcpp::NumericMatrix initialize_population_cpp(
    const Rcpp::NumericMatrix& reference_data, int population_size) {
  const velmo::Shape ref = velmo::shape_of(reference_data, "reference_data");
  const R_xlen_t genes = ref.nrow;
  const R_xlen_t samples = ref.ncol;
  if (population_size > 0 && genes > 0 && samples == 0) {
    throw std::invalid_argument(
        "`reference_data` is " + velmo::shape_text(genes, samples) +
        ": it has no samples to draw a population of " +
        std::to_string(population_size) + " from.");
  }

  // Every cell of a non-empty result is written below.
  Rcpp::NumericMatrix population = velmo::new_matrix(
      population_size, static_cast<int>(genes), /* zero_fill = */ false);
  // Without genes there is nothing to draw.
  if (population_size <= 0 || genes == 0) return population;

  const R_xlen_t size = population_size;
  const double* src = reference_data.begin();
  double* out = population.begin();
  velmo::InterruptPoll poll;
  // Going row by row fixes which draw lands in which cell; swapping the loops would change the
  // result for a given seed.
  for (R_xlen_t i = 0; i < size; ++i) {
    velmo::polled_loop(0, genes, velmo::kDrawWork, poll, [&](R_xlen_t j) {
      const R_xlen_t k = velmo::random_index(samples);
      // Both matrices are stored by column: with size 3, i = 1 and j = 2 write to 1 + 2 * 3 = 7.
      out[i + j * size] = src[j + k * genes];
    });
  }
  return population;
}
