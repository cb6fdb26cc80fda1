// What the machine can do at best for the operators' inner work, as loops
// that do nothing else; bench/fitness_selection.R and bench/operators.R time
// the operators against them.
//
// Fitness: a register-only subtract, multiply and add per squared
// difference, one individual per vector lane (so each lane's sum runs in
// the operator's order), A vectors of accumulators, contraction off. Its
// only memory access is the broadcast of one sample per step from a small
// array that stays in the first-level cache. There is an AVX2 and an
// AVX-512F build of each; fitness_limit() says which the CPU can run.
//
// Mutation: the same unif_rand() and norm_rand() calls the operator makes
// (one uniform per cell, a normal deviate after each uniform below the rate)
// and nothing else: no copy, no store; and the same again through the
// arithmetic of runif() and rnorm() that the operator writes out.
//
// Selection and replacement: a copy of their result, memory to memory.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
#include <Rcpp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef double v4 __attribute__((vector_size(32)));
typedef double v8 __attribute__((vector_size(64)));

constexpr int kSamples = 128;

template <typename V, int A>
inline __attribute__((always_inline)) void limit_body(const double* r, long reps,
                                                      const double* x0, double* out) {
  constexpr int L = sizeof(V) / sizeof(double);
  V x[A];
  V acc[A];
#pragma GCC unroll 16
  for (int a = 0; a < A; ++a) {
    std::memcpy(&x[a], x0 + a * L, sizeof(V));
    acc[a] = V{};
  }
  for (long rep = 0; rep < reps; ++rep) {
    for (int k = 0; k < kSamples; ++k) {
      double lane[L];
      for (int l = 0; l < L; ++l) lane[l] = r[k];
      V rk;
      std::memcpy(&rk, lane, sizeof(V));
#pragma GCC unroll 16
      for (int a = 0; a < A; ++a) {
        const V d = rk - x[a];
        const V q = d * d;
        acc[a] = acc[a] + q;
      }
    }
  }
  for (int a = 0; a < A; ++a) std::memcpy(out + a * L, &acc[a], sizeof(V));
}

#define LIMIT_PAIR(A)                                                             \
  __attribute__((target("avx2"), noinline)) void limit_avx2_##A(                  \
      const double* r, long reps, const double* x, double* out) {                \
    limit_body<v4, A>(r, reps, x, out);                                           \
  }                                                                               \
  __attribute__((target("avx512f"), noinline)) void limit_avx512_##A(             \
      const double* r, long reps, const double* x, double* out) {                \
    limit_body<v8, A>(r, reps, x, out);                                           \
  }
LIMIT_PAIR(2)
LIMIT_PAIR(3)
LIMIT_PAIR(4)
LIMIT_PAIR(5)
LIMIT_PAIR(6)
LIMIT_PAIR(8)
#undef LIMIT_PAIR

typedef void (*Limit)(const double*, long, const double*, double*);

struct Entry {
  const char* isa;
  int accumulators;
  Limit run;
};

const Entry kLimits[] = {
    {"avx2", 2, limit_avx2_2},     {"avx2", 3, limit_avx2_3},
    {"avx2", 4, limit_avx2_4},     {"avx2", 5, limit_avx2_5},
    {"avx2", 6, limit_avx2_6},     {"avx2", 8, limit_avx2_8},
    {"avx512f", 2, limit_avx512_2}, {"avx512f", 3, limit_avx512_3},
    {"avx512f", 4, limit_avx512_4}, {"avx512f", 5, limit_avx512_5},
    {"avx512f", 6, limit_avx512_6}, {"avx512f", 8, limit_avx512_8},
};

bool cpu_runs(const std::string& isa) {
  __builtin_cpu_init();
  if (isa == "avx2") return __builtin_cpu_supports("avx2");
  if (isa == "avx512f") return __builtin_cpu_supports("avx512f");
  return false;
}

}  // namespace

// The limit loops: their instruction set, accumulator count, lanes per
// vector, the name of their function in the library and whether this CPU
// can run them.
// [[Rcpp::export]]
Rcpp::DataFrame fitness_limits() {
  std::vector<std::string> isa, symbol;
  std::vector<int> accumulators, lanes;
  std::vector<bool> runs;
  for (const Entry& e : kLimits) {
    runs.push_back(cpu_runs(e.isa));
    isa.push_back(e.isa);
    accumulators.push_back(e.accumulators);
    lanes.push_back(std::string(e.isa) == "avx2" ? 4 : 8);
    symbol.push_back(std::string(std::string(e.isa) == "avx2" ? "limit_avx2_" : "limit_avx512_") +
                     std::to_string(e.accumulators));
  }
  return Rcpp::DataFrame::create(Rcpp::Named("isa") = isa,
                                 Rcpp::Named("accumulators") = accumulators,
                                 Rcpp::Named("lanes") = lanes,
                                 Rcpp::Named("symbol") = symbol,
                                 Rcpp::Named("runs") = runs,
                                 Rcpp::Named("stringsAsFactors") = false);
}

// Runs one limit loop for `reps` passes over 128 samples and returns the
// number of squared differences it computed.
// [[Rcpp::export]]
double fitness_limit(std::string isa, int accumulators, double reps) {
  for (const Entry& e : kLimits) {
    if (isa == e.isa && accumulators == e.accumulators) {
      if (!cpu_runs(e.isa)) Rcpp::stop("this CPU cannot run " + isa);
      const int lanes = isa == "avx2" ? 4 : 8;
      std::vector<double> r(kSamples), x(8 * 8), out(8 * 8);
      for (int k = 0; k < kSamples; ++k) r[k] = 0.001 * k;
      for (int i = 0; i < 64; ++i) x[i] = 0.01 * i;
      e.run(r.data(), static_cast<long>(reps), x.data(), out.data());
      return reps * kSamples * accumulators * lanes;
    }
  }
  Rcpp::stop("no such limit loop");
}

// The draws of mutation at this shape and rate, row by row, and nothing
// else. Returns the sum of the normal deviates so that no draw is dropped.
// [[Rcpp::export]]
double mutation_draws(double cells, double mutation_rate) {
  Rcpp::RNGScope scope;
  const R_xlen_t n = static_cast<R_xlen_t>(cells);
  double sum = 0.0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const double u = unif_rand();
    if (mutation_rate > u) sum += norm_rand();
  }
  return sum;
}

// The same draws through the arithmetic of R's runif(0, 1) and
// rnorm(0, 0.1) that mutation writes out: the rejection loop's checks and
// a + (b - a) * u, then mu + sigma * z. What this adds to mutation_draws()
// is the part of mutation's cost that its contract fixes.
// [[Rcpp::export]]
double mutation_draws_written_out(double cells, double mutation_rate) {
  Rcpp::RNGScope scope;
  const R_xlen_t n = static_cast<R_xlen_t>(cells);
  const double a = 0.0, b = 1.0, mu = 0.0, sigma = 0.1;
  double sum = 0.0;
  for (R_xlen_t i = 0; i < n; ++i) {
    double u;
    do {
      u = unif_rand();
    } while (u <= 0 || u >= 1);
    if (mutation_rate > a + (b - a) * u) sum += mu + sigma * norm_rand();
  }
  return sum;
}

// A new matrix of x's shape holding a copy of x: the least any operator
// returning a result of this size must do.
// [[Rcpp::export]]
SEXP copy_result(SEXP x) {
  return Rf_duplicate(x);
}

// Where x's values start, in bytes past a 64-byte boundary: R puts them at
// any multiple of 16, and the fitness kernel must not care.
// [[Rcpp::export]]
int data_offset(SEXP x) {
  return static_cast<int>(reinterpret_cast<std::uintptr_t>(DATAPTR(x)) & 63);
}
