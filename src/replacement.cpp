#include "velmo.h"

// [[Rcpp::export]]
Rcpp::NumericMatrix replacement_cpp(const Rcpp::NumericMatrix& population,
                                    const Rcpp::NumericMatrix& offspring,
                                    int num_replaced) {
  const velmo::Shape pop = velmo::shape_of(population, "population");
  const velmo::Shape off = velmo::shape_of(offspring, "offspring");
  const R_xlen_t rows = pop.nrow;
  const R_xlen_t genes = pop.ncol;
  if (num_replaced > 0 && genes > 0) {
    if (off.nrow < num_replaced || off.ncol < genes) {
      throw std::invalid_argument(
          "`offspring` is " + velmo::shape_text(off.nrow, off.ncol) +
          " but replacing " + std::to_string(num_replaced) +
          " rows of a population with " + std::to_string(genes) +
          " columns needs at least " + velmo::shape_text(num_replaced, genes) +
          ".");
    }
    if (rows == 0) {
      throw std::invalid_argument(
          "`population` is " + velmo::shape_text(rows, genes) +
          ": it has no rows for " + std::to_string(num_replaced) +
          " offspring to replace.");
    }
  }

  Rcpp::NumericMatrix next = velmo::copy_matrix(population);
  if (num_replaced <= 0) return next;

  const double* src = offspring.begin();
  const R_xlen_t stride = off.nrow;
  double* out = next.begin();
  for (R_xlen_t i = 0; i < num_replaced; ++i) {
    const R_xlen_t target = velmo::random_index(rows);
    for (R_xlen_t j = 0; j < genes; ++j) {
      out[target + j * rows] = src[i + j * stride];
    }
  }
  return next;
}
