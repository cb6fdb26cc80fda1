// Straightforward crossover, mutation and replacement: the algorithms' loops
// as written, with Rcpp's checked element access and Rcpp::clone. They make
// the same draws in the same order as the package's operators, so results
// must be identical; bench/operators.R times the package against them.
#include <Rcpp.h>

#include <cstring>

// [[Rcpp::export]]
Rcpp::NumericMatrix baseline_crossover(const Rcpp::NumericMatrix& parents,
                                       int num_offspring) {
  const int rows = parents.nrow();
  const int genes = parents.ncol();
  Rcpp::NumericMatrix offspring(num_offspring, genes);
  for (int i = 0; i < num_offspring; ++i) {
    const int a = static_cast<int>(unif_rand() * rows);
    const int b = static_cast<int>(unif_rand() * rows);
    for (int j = 0; j < genes; ++j) {
      offspring(i, j) = (parents(a, j) + parents(b, j)) * 0.5;
    }
  }
  return offspring;
}

// [[Rcpp::export]]
Rcpp::NumericMatrix baseline_mutation(const Rcpp::NumericMatrix& offspring,
                                      double mutation_rate) {
  const int rows = offspring.nrow();
  const int genes = offspring.ncol();
  Rcpp::NumericMatrix mutated = Rcpp::clone(offspring);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < genes; ++j) {
      if (mutation_rate > Rf_runif(0.0, 1.0)) {
        mutated(i, j) = Rf_rnorm(0.0, 0.1) + mutated(i, j);
      }
    }
  }
  return mutated;
}

// Written out whole like every baseline: the plain loop the package is timed against.
// [[Rcpp::export]]
Rcpp::NumericMatrix baseline_replacement(const Rcpp::NumericMatrix& population,
                                         const Rcpp::NumericMatrix& offspring,
                                         int num_replaced) {
  const int rows = population.nrow();
  const int genes = population.ncol();
  Rcpp::NumericMatrix next = Rcpp::clone(population);
  for (int i = 0; i < num_replaced; ++i) {
    const int target = static_cast<int>(unif_rand() * rows);
    for (int j = 0; j < genes; ++j) {
      next(target, j) = offspring(i, j);
    }
  }
  return next;
}

// Replacement without the buffer of drawn targets: the copy is made first and
// each offspring row is then written across the columns, one strided store
// per gene. It shows what the package's one-pass, column-wise write gains.
// Its frame repeats baseline_replacement's on purpose: only the write differs.
// [[Rcpp::export]]
Rcpp::NumericMatrix unbuffered_replacement(const Rcpp::NumericMatrix& population,
                                           const Rcpp::NumericMatrix& offspring,
                                           int num_replaced) {
  const R_xlen_t rows = population.nrow();
  const R_xlen_t genes = population.ncol();
  const R_xlen_t stride = offspring.nrow();
  Rcpp::NumericMatrix next = Rcpp::clone(population);
  const double* src = offspring.begin();
  double* out = next.begin();
  for (R_xlen_t i = 0; i < num_replaced; ++i) {
    const R_xlen_t target = static_cast<R_xlen_t>(unif_rand() * rows);
    for (R_xlen_t j = 0; j < genes; ++j) out[target + j * rows] = src[i + j * stride];
  }
  return next;
}
