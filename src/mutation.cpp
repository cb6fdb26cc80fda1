#include "velmo.h"

// [[Rcpp::export]]
Rcpp::NumericMatrix mutation_cpp(const Rcpp::NumericMatrix& offspring,
                                 double mutation_rate) {
  const velmo::Shape off = velmo::shape_of(offspring, "offspring");
  const R_xlen_t rows = off.nrow;
  const R_xlen_t genes = off.ncol;

  Rcpp::NumericMatrix mutated = velmo::copy_matrix(offspring);
  double* out = mutated.begin();
  // Cells are drawn row by row; only mutated cells touch the copy.
  for (R_xlen_t i = 0; i < rows; ++i) {
    for (R_xlen_t j = 0; j < genes; ++j) {
      const double u = Rf_runif(0.0, 1.0);
      if (mutation_rate > u) {
        const double z = Rf_rnorm(0.0, 0.1);
        double& cell = out[i + j * rows];
        cell = z + cell;
      }
    }
  }
  return mutated;
}
