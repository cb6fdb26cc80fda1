#include "velmo.h"

#include <vector>

// [[Rcpp::export]]
Rcpp::NumericMatrix crossover_cpp(const Rcpp::NumericMatrix& parents,
                                  int num_offspring) {
  const velmo::Shape par = velmo::shape_of(parents, "parents");
  const R_xlen_t rows = par.nrow;
  const R_xlen_t genes = par.ncol;
  if (num_offspring > 0 && rows == 0 && genes > 0) {
    throw std::invalid_argument(
        "`parents` is " + velmo::shape_text(rows, genes) +
        ": it has no rows to breed " + std::to_string(num_offspring) +
        " offspring from.");
  }

  Rcpp::NumericMatrix offspring =
      velmo::new_matrix(num_offspring, static_cast<int>(genes));
  if (num_offspring <= 0) return offspring;

  // All pairs are drawn first, in the order a, b of row 0, a, b of row 1, ...
  // so the offspring can then be written column by column, contiguously.
  const R_xlen_t n = num_offspring;
  std::vector<R_xlen_t> pair(static_cast<size_t>(2 * n));
  for (R_xlen_t i = 0; i < 2 * n; ++i) pair[i] = velmo::random_index(rows);
  if (genes == 0) return offspring;

  const double* src = parents.begin();
  double* out = offspring.begin();
  for (R_xlen_t j = 0; j < genes; ++j) {
    const double* column = src + j * rows;
    double* dest = out + j * n;
    for (R_xlen_t i = 0; i < n; ++i) {
      const double x = column[pair[2 * i]];
      const double y = column[pair[2 * i + 1]];
      dest[i] = (x + y) * 0.5;
    }
  }
  return offspring;
}
