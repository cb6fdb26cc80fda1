// Straightforward fitness and parent selection: the algorithms' loops as
// written, every element through Rcpp's checked element access. They give
// the same results as the package's operators; bench/fitness_selection.R
// times the package against them.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
#include <Rcpp.h>

#include <vector>

// One running partial sum per gene, samples in ascending order: each
// addition waits for the one before, and reference_data is read with a
// stride of its row count.
// [[Rcpp::export]]
Rcpp::NumericVector baseline_fitness(const Rcpp::NumericMatrix& reference_data,
                                     const Rcpp::NumericMatrix& population) {
  const int genes = reference_data.nrow();
  const int samples = reference_data.ncol();
  const int size = population.nrow();
  Rcpp::NumericVector fitness(size);
  for (int i = 0; i < size; ++i) {
    double total = 0.0;
    if (genes > 0 && samples > 0) {
      for (int j = 0; j < genes; ++j) {
        double partial = 0.0;
        for (int k = 0; k < samples; ++k) {
          const double d = reference_data(j, k) - population(i, j);
          partial += d * d;
        }
        total += partial;
      }
    }
    fitness[i] = total;
  }
  return fitness;
}

// A repeated minimum scan: every slot rescans all rows.
// Written out whole like every baseline: the plain loop the package is timed against.
// [[Rcpp::export]]
Rcpp::NumericMatrix baseline_selection(const Rcpp::NumericMatrix& population,
                                       const Rcpp::NumericVector& fitness,
                                       int num_parents) {
  const int size = population.nrow();
  const int genes = population.ncol();
  Rcpp::NumericMatrix parents(num_parents, genes);
  std::vector<bool> taken(size, false);
  for (int i = 0; i < num_parents; ++i) {
    double best = R_PosInf;
    int best_row = -1;
    for (int j = 0; j < size; ++j) {
      if (taken[j]) continue;
      if (fitness[j] < best) {
        best = fitness[j];
        best_row = j;
      }
    }
    if (best_row < 0) Rcpp::stop("no eligible row left");
    for (int k = 0; k < genes; ++k) parents(i, k) = population(best_row, k);
    taken[best_row] = true;
  }
  return parents;
}
