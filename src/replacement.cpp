#include "velmo.h"

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)
void stream_column(const double* from, R_xlen_t rows, double* dest) {
  R_xlen_t r = 0;
  if ((reinterpret_cast<std::uintptr_t>(dest) & 15) != 0 && rows > 0) {
    dest[0] = from[0];
    r = 1;
  }
  for (; r + 2 <= rows; r += 2) _mm_stream_pd(dest + r, _mm_loadu_pd(from + r));
  if (r < rows) dest[r] = from[r];
}
#endif

}  // namespace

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
  if (genes == 0) {
    for (int i = 0; i < num_replaced; ++i) velmo::random_index(rows);
    return next;
  }

  // One draw per replaced row, in order, all before any element is read.
  // With the targets at hand the population can be copied and overwritten
  // one column at a time while that column is in cache, instead of copying
  // it whole and then storing across it row by row, one cache line per gene.
  // Within a column the targets are applied in draw order, so a later
  // offspring row still wins a repeated target.
  const R_xlen_t k = num_replaced;
  std::vector<int> target(static_cast<size_t>(k));
  for (R_xlen_t i = 0; i < k; ++i) {
    target[i] = static_cast<int>(velmo::random_index(rows));
  }

  const double* from = population.begin();
  const double* src = offspring.begin();
  const R_xlen_t stride = off.nrow;
  double* out = next.begin();
  const int* t = target.data();
#if defined(__SSE2__)
  if (rows * genes * R_xlen_t(sizeof(double)) >= velmo::kStreamingBytes) {
    // Each column is assembled in a cache-resident buffer and streamed out.
    std::vector<double> buffer(static_cast<size_t>(rows));
    double* column = buffer.data();
    for (R_xlen_t j = 0; j < genes; ++j) {
      std::memcpy(column, from + j * rows, static_cast<size_t>(rows) * sizeof(double));
      const double* source = src + j * stride;
      for (R_xlen_t i = 0; i < k; ++i) column[t[i]] = source[i];
      stream_column(column, rows, out + j * rows);
    }
    // Streaming stores are weakly ordered; make them visible before R reads.
    _mm_sfence();
    return next;
  }
#endif
  for (R_xlen_t j = 0; j < genes; ++j) {
    double* column = out + j * rows;
    std::memcpy(column, from + j * rows, static_cast<size_t>(rows) * sizeof(double));
    const double* source = src + j * stride;
    for (R_xlen_t i = 0; i < k; ++i) column[t[i]] = source[i];
  }
  return next;
}
