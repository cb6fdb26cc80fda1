#include "velmo.h"

#include <algorithm>
#include <cstdint>
#include <memory>

// [[Rcpp::export]]
Rcpp::NumericMatrix replacement_cpp(const Rcpp::NumericMatrix& population,
                                    const Rcpp::NumericMatrix& offspring,
                                    int num_replaced) {
  const velmo::Shape pop = velmo::shape_of(population, "population");
  const velmo::Shape off = velmo::shape_of(offspring, "offspring");
  const R_xlen_t rows = pop.nrow;
  const R_xlen_t genes = pop.ncol;
  if (num_replaced > 0 && genes > 0) {
    if (off.nrow < num_replaced || off.ncol < genes) {
      throw std::invalid_argument(
          "`offspring` is " + velmo::shape_text(off.nrow, off.ncol) +
          " but replacing " + std::to_string(num_replaced) +
          " rows of a population with " + std::to_string(genes) +
          " columns needs at least " + velmo::shape_text(num_replaced, genes) +
          ".");
    }
    if (rows == 0) {
      throw std::invalid_argument(
          "`population` is " + velmo::shape_text(rows, genes) +
          ": it has no rows for " + std::to_string(num_replaced) +
          " offspring to replace.");
    }
  }

  if (num_replaced <= 0) return velmo::copy_matrix(population);

  // The result is made before any draw, so a refused allocation leaves the
  // generator's state as it was.
  Rcpp::NumericMatrix next = velmo::new_matrix_like(population);
  velmo::InterruptPoll poll;
  const R_xlen_t k = num_replaced;
  if (genes == 0) {
    velmo::polled_loop(0, k, velmo::kDrawWork, poll,
                       [&](R_xlen_t) { velmo::random_index(rows); });
    return next;
  }

  // A row drawn again is overwritten again, so only the last offspring row
  // drawn for each target counts. Those are found once, walking the draws
  // backwards with one bit per population row, and kept in draw order; every
  // column then takes only them. Offspring rows are thus read in ascending
  // order, and a column of the result is written once by the copy and once
  // per distinct target, not once per draw. All scratch memory is had before
  // the first draw, so a refusal leaves the generator's state as it was.
  const auto targets = [&] {
    return "the target rows of `num_replaced` = " + std::to_string(num_replaced) +
           " offspring";
  };
  std::unique_ptr<int[]> target = velmo::scratch<int>(k, targets);
  const R_xlen_t words = (rows + 63) / 64;
  std::unique_ptr<std::uint64_t[]> seen = velmo::scratch<std::uint64_t>(words, [&] {
    return "one bit per row of the " + std::to_string(rows) + "-row `population`";
  });
  // Each kept draw is its target row and offspring row side by side, so
  // that an overwrite takes one load of them, not two that depend on each
  // other.
  std::unique_ptr<std::uint64_t[]> moves =
      velmo::scratch<std::uint64_t>(std::min(k, rows), targets);
  const bool buffered = velmo::kStreamingStores &&
                        rows * genes * R_xlen_t(sizeof(double)) >= velmo::kStreamingBytes &&
                        rows <= velmo::kBufferRows;
  std::unique_ptr<double[]> buffer;
  if (buffered) {
    buffer = velmo::scratch<double>(rows, [&] {
      return "a buffer of one column of the " + std::to_string(rows) + "-row `population`";
    });
  }

  // One draw per replaced row, in order, all before any element is read.
  int* t = target.get();
  velmo::polled_loop(0, k, velmo::kDrawWork, poll, [&](R_xlen_t i) {
    t[i] = static_cast<int>(velmo::random_index(rows));
  });

  std::fill(seen.get(), seen.get() + words, std::uint64_t(0));
  R_xlen_t kept = 0;
  R_xlen_t i = k;
  velmo::polled_loop(0, k, velmo::kCellWork, poll, [&](R_xlen_t) {
    --i;
    const int r = t[i];
    std::uint64_t& word = seen[r / 64];
    const std::uint64_t bit = std::uint64_t(1) << (r % 64);
    if ((word & bit) == 0) {
      word |= bit;
      moves[kept++] = (static_cast<std::uint64_t>(r) << 32) | static_cast<std::uint64_t>(i);
    }
  });
  std::reverse(moves.get(), moves.get() + kept);
  seen.reset();
  const std::uint64_t* mv = moves.get();

  const double* from = population.begin();
  const double* src = offspring.begin();
  const R_xlen_t stride = off.nrow;
  double* out = next.begin();
  const auto overwrite = [&](double* column, const double* source) {
    velmo::polled_loop(0, kept, velmo::kCellWork, poll, [&](R_xlen_t m) {
      column[mv[m] >> 32] = source[mv[m] & 0xffffffffu];
    });
  };
#if defined(__SSE2__)
  if (buffered) {
    // Each column is assembled in the buffer and streamed out with stores
    // that bypass the cache.
    double* column = buffer.get();
    for (R_xlen_t j = 0; j < genes; ++j) {
      velmo::copy_polled(from + j * rows, rows, column, poll);
      overwrite(column, src + j * stride);
      velmo::stream_column(column, rows, out + j * rows);
    }
    // Streaming stores are weakly ordered; make them visible before R reads.
    _mm_sfence();
    return next;
  }
#endif
  for (R_xlen_t j = 0; j < genes; ++j) {
    double* column = out + j * rows;
    velmo::copy_polled(from + j * rows, rows, column, poll);
    overwrite(column, src + j * stride);
  }
  return next;
}
