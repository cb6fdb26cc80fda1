/*
 * Checks the two matrices' shapes, then hands their raw storage to one of up to three evaluators
 * that differ only in vector width and instruction set. Each evaluator adds its sums into the
 * result vector, which the entry point allocates and returns. The choice among them depends on the
 * CPU and is made once.
 */
#include "fitness.h"

namespace {

using Evaluator = void (*)(const velmo::FitnessProblem&, velmo::InterruptPoll&);

void evaluate_portable(const velmo::FitnessProblem& f, velmo::InterruptPoll& poll) {
  velmo::squared_error_in_lanes<velmo::Lanes<2>::type>(f, poll);
}

#if defined(VELMO_FITNESS_CLONES)
// The kernel is forced inline, so its body is compiled for this function's target; only a CPU that
// passed the matching test may enter it.
__attribute__((target("avx2"))) void evaluate_avx2(const velmo::FitnessProblem& f,
                                                   velmo::InterruptPoll& poll) {
  velmo::squared_error_in_lanes<velmo::Lanes<4>::type>(f, poll);
}

__attribute__((target(VELMO_WIDE_TARGET))) void evaluate_wide(
    const velmo::FitnessProblem& f, velmo::InterruptPoll& poll) {
  velmo::squared_error_in_lanes<velmo::Lanes<8>::type>(f, poll);
}
#endif

// The widest path the CPU runs (the operating system must save the wider
// registers too, which the compiler's CPU test includes).
Evaluator choose_evaluator() {
#if defined(VELMO_FITNESS_CLONES)
  __builtin_cpu_init();
  // Tested before AVX2, since a CPU with AVX-512F has AVX2 as well and would otherwise never get
  // here.
  if (__builtin_cpu_supports(VELMO_WIDE_TARGET)) return evaluate_wide;
  if (__builtin_cpu_supports("avx2")) return evaluate_avx2;
#endif
  return evaluate_portable;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericVector evaluate_fitness_cpp(
    const Rcpp::NumericMatrix& reference_data,
    const Rcpp::NumericMatrix& population) {
  const velmo::Shape ref = velmo::shape_of(reference_data, "reference_data");
  const velmo::Shape pop = velmo::shape_of(population, "population");
  const R_xlen_t genes = ref.nrow;
  const R_xlen_t samples = ref.ncol;
  const R_xlen_t size = pop.nrow;
  // Surplus columns are accepted and ignored: with 3 genes, a 10 x 5 population passes and a 10 x
  // 2 one stops here.
  if (size > 0 && genes > 0 && samples > 0 && pop.ncol < genes) {
    throw std::invalid_argument(
        "`population` has " + std::to_string(pop.ncol) +
        " columns but `reference_data` has " + std::to_string(genes) +
        " rows (genes): each individual needs one value per gene.");
  }

  Rcpp::NumericVector fitness = velmo::new_vector(size);
  if (size == 0 || genes == 0 || samples == 0) return fitness;

  static const Evaluator evaluate = choose_evaluator();
  // The end pointer counts all columns, surplus ones included, because it bounds whole-vector
  // reads of storage.
  const velmo::FitnessProblem problem{reference_data.begin(), genes,
                                      samples, population.begin(), size,
                                      population.begin() + size * pop.ncol,
                                      fitness.begin()};
  velmo::InterruptPoll poll;
  evaluate(problem, poll);
  return fitness;
}
