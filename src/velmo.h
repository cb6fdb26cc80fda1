// Shared by every operator: contraction control, shape checks, allocation
// that cannot longjmp past C++ destructors, and the random index.
#ifndef VELMO_VELMO_H
#define VELMO_VELMO_H

// Results must be bit-identical on every platform, so a * b + c must never be
// fused into one rounding. Compiler flags for this are not portable in
// Makevars; these pragmas are, and they come before any code is seen.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <Rcpp.h>

#include <stdexcept>
#include <string>

#if defined(__GNUC__) || defined(__clang__)
#define VELMO_ALWAYS_INLINE inline __attribute__((always_inline))
#define VELMO_PREFETCH(p) __builtin_prefetch(p)
#define VELMO_PREFETCH_WRITE(p) __builtin_prefetch(p, 1)
#else
#define VELMO_ALWAYS_INLINE inline
#define VELMO_PREFETCH(p) static_cast<void>(p)
#define VELMO_PREFETCH_WRITE(p) static_cast<void>(p)
#endif

namespace velmo {

struct Shape {
  R_xlen_t nrow;
  R_xlen_t ncol;
};

inline std::string shape_text(R_xlen_t nrow, R_xlen_t ncol) {
  return std::to_string(nrow) + " x " + std::to_string(ncol);
}

// Raw pointers are only safe if the dim attribute describes the storage.
// R never builds a matrix where it does not, but C code can.
inline Shape shape_of(const Rcpp::NumericMatrix& m, const char* name) {
  const R_xlen_t nrow = m.nrow();
  const R_xlen_t ncol = m.ncol();
  if (nrow < 0 || ncol < 0 || nrow * ncol != Rf_xlength(m)) {
    throw std::invalid_argument(
        "`" + std::string(name) + "` has dim " + shape_text(nrow, ncol) +
        " but storage of length " + std::to_string(Rf_xlength(m)) + ".");
  }
  return Shape{nrow, ncol};
}

inline void fill_zero(double* p, R_xlen_t n) {
  for (R_xlen_t i = 0; i < n; ++i) p[i] = 0.0;
}

// An operator that writes every cell itself may skip the zero fill, a
// wasted pass over what is often the largest block of memory it touches.
inline SEXP alloc_matrix_sexp(int nrow, int ncol, bool zero_fill) {
  // 64-bit product, as R_xlen_t, so large shapes do not wrap.
  const R_xlen_t n = static_cast<R_xlen_t>(nrow) * static_cast<R_xlen_t>(ncol);
  SEXP x = PROTECT(Rf_allocVector(REALSXP, n));
  if (zero_fill) fill_zero(REAL(x), n);
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(dim)[0] = nrow;
  INTEGER(dim)[1] = ncol;
  Rf_setAttrib(x, R_DimSymbol, dim);
  UNPROTECT(2);
  return x;
}

// R signals a refused allocation (negative or huge size) by longjmp. Running
// it under unwind protection turns that into a C++ exception, so destructors
// run and the random-number scope is left before R resumes its error.
inline Rcpp::NumericMatrix new_matrix(int nrow, int ncol, bool zero_fill = true) {
  SEXP x = Rcpp::unwindProtect(
      [&]() { return alloc_matrix_sexp(nrow, ncol, zero_fill); });
  Rcpp::Shield<SEXP> guard(x);
  return Rcpp::NumericMatrix(x);
}

inline Rcpp::NumericVector new_vector(R_xlen_t n) {
  SEXP x = Rcpp::unwindProtect([&]() {
    SEXP v = Rf_allocVector(REALSXP, n);
    fill_zero(REAL(v), n);
    return v;
  });
  Rcpp::Shield<SEXP> guard(x);
  return Rcpp::NumericVector(x);
}

// A deep copy that keeps every attribute (Rf_duplicate, as Rcpp::clone does).
inline Rcpp::NumericMatrix copy_matrix(const Rcpp::NumericMatrix& m) {
  SEXP src = m;
  SEXP x = Rcpp::unwindProtect([&]() { return Rf_duplicate(src); });
  Rcpp::Shield<SEXP> guard(x);
  return Rcpp::NumericMatrix(x);
}

// A new double matrix carrying every attribute of `from` (as copy_matrix
// gives them) but with its values left for the caller to write, so that an
// operator assembling its result in one pass does not pay for a copy first.
inline Rcpp::NumericMatrix new_matrix_like(const Rcpp::NumericMatrix& from) {
  SEXP src = from;
  SEXP x = Rcpp::unwindProtect([&]() {
    SEXP v = PROTECT(Rf_allocVector(REALSXP, Rf_xlength(src)));
    DUPLICATE_ATTRIB(v, src);
    UNPROTECT(1);
    return v;
  });
  Rcpp::Shield<SEXP> guard(x);
  return Rcpp::NumericMatrix(x);
}

// Above this many bytes a result cannot stay in cache anyway, so the
// operators writing one switch to stores that bypass the cache: they save
// reading every line of the result in before it is overwritten (as R's own
// copy of a large matrix does).
constexpr R_xlen_t kStreamingBytes = R_xlen_t(4) << 20;

// Long loops check for a user interrupt after about this much work, counted
// in squared differences of the fitness loop (about a tenth of a
// nanosecond each, so the default is about a millisecond). A build can set
// another interval, e.g. -DVELMO_INTERRUPT_EVERY=0x7fffffffffffffff so that
// no check ever runs, or 1 for a check after every step, to measure what
// the checks cost (bench/interrupt.R).
#ifndef VELMO_INTERRUPT_EVERY
#define VELMO_INTERRUPT_EVERY (R_xlen_t(1) << 23)
#endif
constexpr R_xlen_t kInterruptEvery = VELMO_INTERRUPT_EVERY;

// What other steps count as, in squared differences: one uniform or normal
// draw, and one cell copied or gathered through memory.
constexpr R_xlen_t kDrawWork = 64;
constexpr R_xlen_t kCellWork = 8;

// Counts work and checks for an interrupt once the interval is reached. The
// check throws, so what the caller holds is released by its destructors.
class InterruptPoll {
 public:
  void add(R_xlen_t work) {
    if (work < kInterruptEvery - since_) {
      since_ += work;
      return;
    }
    since_ = 0;
    Rcpp::checkUserInterrupt();
  }

 private:
  R_xlen_t since_ = 0;
};

// floor(u * n) for one unif_rand(). Built-in generators keep u strictly
// inside (0, 1), so the clamp never changes a result; it only keeps a
// user-supplied generator that returns 1, NaN or worse inside storage.
inline R_xlen_t random_index(R_xlen_t n) {
  const double x = unif_rand() * static_cast<double>(n);
  if (!(x >= 0.0)) return 0;
  if (!(x < static_cast<double>(n))) return n > 0 ? n - 1 : 0;
  return static_cast<R_xlen_t>(x);
}

}  // namespace velmo

#endif  // VELMO_VELMO_H
