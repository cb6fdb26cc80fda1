// Shared by every operator: contraction control, shape checks, allocation
// that cannot longjmp past C++ destructors, scratch memory whose refusal
// says what it was for, cache-bypassing stores, interrupt checks and the
// random index.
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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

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

// A result of many megabytes is, with the C library's default settings,
// fresh memory from the kernel on every call, which it hands over one small
// page at a time, a fault per page; that is most of what such a result
// costs beyond writing it (bench/README.md). Asked to back the block's
// whole large pages with large pages, the kernel takes one fault per large
// page instead. The advice covers this block's pages alone, is given before
// any value is written, and is only advice: the kernel may ignore it, and
// no value and nothing else of the process changes.
constexpr R_xlen_t kLargePageBytes = R_xlen_t(2) << 20;

inline void advise_large_pages(double* data, R_xlen_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (n * R_xlen_t(sizeof(double)) < 2 * kLargePageBytes) return;
  const std::uintptr_t page = static_cast<std::uintptr_t>(kLargePageBytes);
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(data + n) & ~(page - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  static_cast<void>(data);
  static_cast<void>(n);
#endif
}

// An operator that writes every cell itself may skip the zero fill, a
// wasted pass over what is often the largest block of memory it touches.
inline SEXP alloc_matrix_sexp(int nrow, int ncol, bool zero_fill) {
  // 64-bit product, as R_xlen_t, so large shapes do not wrap.
  const R_xlen_t n = static_cast<R_xlen_t>(nrow) * static_cast<R_xlen_t>(ncol);
  SEXP x = PROTECT(Rf_allocVector(REALSXP, n));
  advise_large_pages(REAL(x), n);
  if (zero_fill) fill_zero(REAL(x), n);
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(dim)[0] = nrow;
  INTEGER(dim)[1] = ncol;
  Rf_setAttrib(x, R_DimSymbol, dim);
  UNPROTECT(2);
  return x;
}

namespace detail {

struct JumpBack {
  std::jmp_buf buffer;
};

inline void jump_back(void* data, Rboolean jump) {
  if (jump) std::longjmp(static_cast<JumpBack*>(data)->buffer, 1);
}

template <typename Make>
SEXP call_make(void* data) {
  return (*static_cast<Make*>(data))();
}

}  // namespace detail

// R signals a refused allocation (negative or huge size) by longjmp. Running
// it under unwind protection turns that into a C++ exception, so destructors
// run and the random-number scope is left before R resumes its error. This
// is Rcpp::unwindProtect() with one difference: R_UnwindProtect() keeps the
// result in its continuation token, which counts as a second reference, so
// R would copy the result on the caller's first write to it (elitism's write
// into the population, say). Emptying the token after a normal return leaves
// the caller the only reference. The result is unprotected on return, so the
// caller protects it before it allocates again.
template <typename Make>
SEXP allocate_protected(Make make) {
  detail::JumpBack jump;
  Rcpp::Shield<SEXP> token(R_MakeUnwindCont());
  if (setjmp(jump.buffer)) {
    // Kept alive while C++ unwinds, since destructors may run R code, and
    // released by Rcpp when it resumes the jump. Not by PROTECT: a
    // destructor on the way out may UNPROTECT.
    R_PreserveObject(token);
    throw Rcpp::LongjumpException(token);
  }
  SEXP x = R_UnwindProtect(&detail::call_make<Make>, &make, &detail::jump_back,
                           &jump, token);
  SETCAR(token, R_NilValue);
  return x;
}

inline Rcpp::NumericMatrix new_matrix(int nrow, int ncol, bool zero_fill = true) {
  SEXP x = allocate_protected([&]() { return alloc_matrix_sexp(nrow, ncol, zero_fill); });
  Rcpp::Shield<SEXP> guard(x);
  return Rcpp::NumericMatrix(x);
}

inline Rcpp::NumericVector new_vector(R_xlen_t n) {
  SEXP x = allocate_protected([&]() {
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
  SEXP x = allocate_protected([&]() { return Rf_duplicate(src); });
  Rcpp::Shield<SEXP> guard(x);
  return Rcpp::NumericMatrix(x);
}

// A new double matrix carrying every attribute of `from` (as copy_matrix
// gives them) but with its values left for the caller to write, so that an
// operator assembling its result in one pass does not pay for a copy first.
inline Rcpp::NumericMatrix new_matrix_like(const Rcpp::NumericMatrix& from) {
  SEXP src = from;
  SEXP x = allocate_protected([&]() {
    SEXP v = PROTECT(Rf_allocVector(REALSXP, Rf_xlength(src)));
    advise_large_pages(REAL(v), Rf_xlength(v));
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

// Such a result is assembled a column at a time in a buffer that stays in
// the second-level cache, for columns up to this many rows; longer ones
// would not stay there.
constexpr R_xlen_t kBufferRows = R_xlen_t(1) << 15;

#if defined(__SSE2__)
constexpr bool kStreamingStores = true;

// Writes rows doubles from a buffer in cache to dest with stores that bypass
// the cache; the caller ends its last such write with _mm_sfence(), since
// these stores are weakly ordered.
inline void stream_column(const double* from, R_xlen_t rows, double* dest) {
  R_xlen_t r = 0;
  if ((reinterpret_cast<std::uintptr_t>(dest) & 15) != 0 && rows > 0) {
    dest[0] = from[0];
    r = 1;
  }
  for (; r + 2 <= rows; r += 2) _mm_stream_pd(dest + r, _mm_loadu_pd(from + r));
  if (r < rows) dest[r] = from[r];
}
#else
constexpr bool kStreamingStores = false;
#endif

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

// body(i) for i from begin to end - 1, in chunks, telling poll after each
// chunk that `work` was done per step.
template <typename Body>
VELMO_ALWAYS_INLINE void polled_loop(R_xlen_t begin, R_xlen_t end, R_xlen_t work,
                                     InterruptPoll& poll, Body body) {
  constexpr R_xlen_t kChunk = R_xlen_t(1) << 12;
  for (R_xlen_t i0 = begin; i0 < end; i0 += kChunk) {
    const R_xlen_t i1 = end - i0 > kChunk ? i0 + kChunk : end;
    for (R_xlen_t i = i0; i < i1; ++i) body(i);
    poll.add((i1 - i0) * work);
  }
}

// Copies n doubles in pieces, so that a copy as long as a matrix still
// reaches the interrupt check.
inline void copy_polled(const double* from, R_xlen_t n, double* to,
                        InterruptPoll& poll) {
  constexpr R_xlen_t kPiece = R_xlen_t(1) << 16;
  for (R_xlen_t i = 0; i < n; i += kPiece) {
    const R_xlen_t m = n - i < kPiece ? n - i : kPiece;
    std::memcpy(to + i, from + i, static_cast<size_t>(m) * sizeof(double));
    poll.add(m * kCellWork);
  }
}

// A refused allocation of scratch memory, with a message that says what the
// memory was for and how much it was, where std::bad_alloc would only say
// "std::bad_alloc".
class allocation_error : public std::bad_alloc {
 public:
  explicit allocation_error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

inline std::string size_text(double bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return text;
}

// Scratch memory outside R's heap for n values of T, left uninitialised.
// describe() says what they are for, naming the argument and count they
// come from, as in "the 2 parent rows of each of `num_offspring` = 5
// offspring"; it runs only if the memory cannot be had, so a call that
// gets its memory builds no message.
template <typename T, typename Describe>
std::unique_ptr<T[]> scratch(R_xlen_t n, Describe describe) {
  T* p = new (std::nothrow) T[static_cast<size_t>(n)];
  if (p == nullptr && n > 0) {
    throw allocation_error("cannot allocate " +
                           size_text(static_cast<double>(n) * sizeof(T)) +
                           " of scratch memory for " + describe() + ".");
  }
  return std::unique_ptr<T[]>(p);
}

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
