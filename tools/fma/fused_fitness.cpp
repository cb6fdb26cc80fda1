// The package's fitness sums in the package's order, but with every squared
// difference fused into its partial sum (one rounding instead of two): what
// a build that contracts would compute.
#include <Rcpp.h>
#include <cmath>

// [[Rcpp::export]]
Rcpp::NumericVector fused_fitness(Rcpp::NumericMatrix ref, Rcpp::NumericMatrix pop) {
  const int genes = ref.nrow(), samples = ref.ncol(), size = pop.nrow();
  Rcpp::NumericVector out(size);
  for (int i = 0; i < size; ++i) {
    double total = 0.0;
    for (int j = 0; j < genes; ++j) {
      double partial = 0.0;
      for (int k = 0; k < samples; ++k) {
        const double d = ref(j, k) - pop(i, j);
        partial = std::fma(d, d, partial);
      }
      total = total + partial;
    }
    out[i] = total;
  }
  return out;
}
