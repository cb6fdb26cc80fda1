#include "velmo.h"

#include <cstdint>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace {

inline double blend(const double* column, const int* pair, R_xlen_t i) {
  return (column[pair[2 * i]] + column[pair[2 * i + 1]]) * 0.5;
}

void blend_column(const double* column, const int* pair, R_xlen_t n,
                  double* dest, velmo::InterruptPoll& poll) {
  velmo::polled_loop(0, n, velmo::kCellWork, poll,
                     [&](R_xlen_t i) { dest[i] = blend(column, pair, i); });
}

#if defined(__SSE2__)
void blend_column_streaming(const double* column, const int* pair, R_xlen_t n,
                            double* dest, velmo::InterruptPoll& poll) {
  R_xlen_t i = 0;
  if ((reinterpret_cast<std::uintptr_t>(dest) & 15) != 0 && n > 0) {
    dest[0] = blend(column, pair, 0);
    i = 1;
  }
  const R_xlen_t pairs = (n - i) / 2;
  velmo::polled_loop(0, pairs, 2 * velmo::kCellWork, poll, [&](R_xlen_t p) {
    const R_xlen_t at = i + 2 * p;
    const double lo = blend(column, pair, at);
    const double hi = blend(column, pair, at + 1);
    _mm_stream_pd(dest + at, _mm_set_pd(hi, lo));
  });
  i += 2 * pairs;
  if (i < n) dest[i] = blend(column, pair, i);
}

// Four columns at a time share each pair's index loads, and two offspring
// at a time share one add and one multiply; eight store streams already
// overwhelmed write combining at times. Needs dest 16-byte aligned and n
// even, so that every column and every pair of offspring starts on a
// 16-byte boundary.
// Parent genes are read in random order, which hides the columns' sequence
// from the hardware prefetcher, so the next `ahead` doubles of parent
// storage are prefetched while this block is blended.
constexpr R_xlen_t kBlock = 4;

void blend_block_streaming(const double* columns, R_xlen_t rows,
                           const int* pair, R_xlen_t n, double* dest,
                           R_xlen_t ahead, velmo::InterruptPoll& poll) {
  const __m128d half = _mm_set1_pd(0.5);
  const char* next = reinterpret_cast<const char*>(columns + kBlock * rows);
  const R_xlen_t bytes = ahead * R_xlen_t(sizeof(double));
  const R_xlen_t steps = n / 2;
  R_xlen_t per_step = (bytes / 64 + steps) / steps;
  if (per_step > 8) per_step = 8;
  R_xlen_t fetched = 0;
  const R_xlen_t work = 2 * kBlock * velmo::kCellWork;
  velmo::polled_loop(0, steps, work, poll, [&](R_xlen_t step) {
    const R_xlen_t i = 2 * step;
    for (R_xlen_t f = 0; f < per_step && fetched < bytes; ++f, fetched += 64) {
      _mm_prefetch(next + fetched, _MM_HINT_T0);
    }
    const int a0 = pair[2 * i];
    const int b0 = pair[2 * i + 1];
    const int a1 = pair[2 * i + 2];
    const int b1 = pair[2 * i + 3];
    for (R_xlen_t k = 0; k < kBlock; ++k) {
      const double* c = columns + k * rows;
      const __m128d x = _mm_loadh_pd(_mm_load_sd(c + a0), c + a1);
      const __m128d y = _mm_loadh_pd(_mm_load_sd(c + b0), c + b1);
      _mm_stream_pd(dest + k * n + i, _mm_mul_pd(_mm_add_pd(x, y), half));
    }
  });
}
#endif

}  // namespace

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

  // Every cell of a non-empty result is written below.
  Rcpp::NumericMatrix offspring = velmo::new_matrix(
      num_offspring, static_cast<int>(genes), /* zero_fill = */ false);
  if (num_offspring <= 0) return offspring;

  // All pairs are drawn first, in the order a, b of row 0, a, b of row 1, ...
  // so the offspring can then be written column by column, contiguously.
  // Row indices fit in int because dim is an integer pair.
  const R_xlen_t n = num_offspring;
  velmo::InterruptPoll poll;
  if (genes == 0) {
    velmo::polled_loop(0, 2 * n, velmo::kDrawWork, poll,
                       [&](R_xlen_t) { velmo::random_index(rows); });
    return offspring;
  }
  std::unique_ptr<int[]> pair = velmo::scratch<int>(2 * n, [&] {
    return "the 2 parent rows of each of `num_offspring` = " +
           std::to_string(num_offspring) + " offspring";
  });
  int* drawn = pair.get();
  velmo::polled_loop(0, 2 * n, velmo::kDrawWork, poll, [&](R_xlen_t i) {
    drawn[i] = static_cast<int>(velmo::random_index(rows));
  });

  const double* src = parents.begin();
  double* out = offspring.begin();
  const int* p = pair.get();
#if defined(__SSE2__)
  if (n * genes * R_xlen_t(sizeof(double)) >= velmo::kStreamingBytes) {
    R_xlen_t j = 0;
    if ((reinterpret_cast<std::uintptr_t>(out) & 15) == 0 && n % 2 == 0) {
      for (; j + kBlock <= genes; j += kBlock) {
        const R_xlen_t after = genes - j - kBlock;
        const R_xlen_t ahead = (after < kBlock ? after : kBlock) * rows;
        blend_block_streaming(src + j * rows, rows, p, n, out + j * n, ahead, poll);
      }
    }
    for (; j < genes; ++j) {
      blend_column_streaming(src + j * rows, p, n, out + j * n, poll);
    }
    // Streaming stores are weakly ordered; make them visible before R reads.
    _mm_sfence();
    return offspring;
  }
#endif
  for (R_xlen_t j = 0; j < genes; ++j) {
    blend_column(src + j * rows, p, n, out + j * n, poll);
  }
  return offspring;
}
