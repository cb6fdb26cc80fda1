#include "velmo.h"

#include <algorithm>
#include <vector>

// [[Rcpp::export]]
Rcpp::NumericMatrix selection_cpp(const Rcpp::NumericMatrix& population,
                                  const Rcpp::NumericVector& fitness,
                                  int num_parents) {
  const velmo::Shape pop = velmo::shape_of(population, "population");
  const R_xlen_t size = pop.nrow;
  const R_xlen_t genes = pop.ncol;

  if (num_parents <= 0) {
    return velmo::new_matrix(num_parents, static_cast<int>(genes));
  }

  if (fitness.size() < size) {
    throw std::invalid_argument(
        "`fitness` has " + std::to_string(fitness.size()) +
        " values but `population` has " + std::to_string(size) +
        " rows: each row needs a fitness value.");
  }
  const double* f = fitness.begin();

  // Only rows scoring below +Inf can ever be chosen (NaN and NA compare false).
  std::vector<int> rows;
  rows.reserve(static_cast<size_t>(size));
  for (R_xlen_t j = 0; j < size; ++j) {
    if (f[j] < R_PosInf) rows.push_back(static_cast<int>(j));
  }
  const R_xlen_t eligible = static_cast<R_xlen_t>(rows.size());
  if (eligible < num_parents) {
    throw std::invalid_argument(
        "`num_parents` is " + std::to_string(num_parents) + " but only " +
        std::to_string(eligible) + " of the " + std::to_string(size) +
        " rows of `population` have a fitness below +Inf.");
  }

  // Smallest value first, ties to the lower row: the order a repeated
  // minimum scan with a strict comparison produces (-0 equals +0 here too).
  const auto better = [f](int a, int b) {
    return f[a] < f[b] || (!(f[b] < f[a]) && a < b);
  };
  const auto chosen = rows.begin() + num_parents;
  if (num_parents < eligible) std::nth_element(rows.begin(), chosen, rows.end(), better);
  std::sort(rows.begin(), chosen, better);

  // Made only once the call is known to succeed, so an impossible
  // `num_parents` fails before a large result is allocated; every cell of it
  // is written below.
  Rcpp::NumericMatrix parents = velmo::new_matrix(
      num_parents, static_cast<int>(genes), /* zero_fill = */ false);
  const double* src = population.begin();
  double* out = parents.begin();
  const R_xlen_t k = num_parents;
  for (R_xlen_t g = 0; g < genes; ++g) {
    const double* column = src + g * size;
    double* dest = out + g * k;
    for (R_xlen_t i = 0; i < k; ++i) dest[i] = column[rows[i]];
  }
  return parents;
}
