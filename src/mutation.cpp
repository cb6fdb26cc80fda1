#include "velmo.h"

#include <algorithm>
#include <cmath>

namespace {

// Rf_runif(0, 1) and Rf_rnorm(0, 0.1) as R computes them
// (src/nmath/runif.c, rnorm.c), written out so that each cell does not go
// through R's API twice: the same checks (which these constant parameters
// never fail, so the compiler drops them), the same calls of unif_rand()
// and norm_rand() and the same arithmetic, hence the same draws and bits.
// runif() rejects a user-supplied generator's 0 or 1 and draws again.
inline double runif_0_1() {
  const double a = 0.0;
  const double b = 1.0;
  if (!std::isfinite(a) || !std::isfinite(b) || b < a) return R_NaN;
  if (a == b) return a;
  double u;
  do {
    u = unif_rand();
  } while (u <= 0 || u >= 1);
  return a + (b - a) * u;
}

inline double rnorm_0_01() {
  const double mu = 0.0;
  const double sigma = 0.1;
  if (std::isnan(mu) || !std::isfinite(sigma) || sigma < 0.0) return R_NaN;
  if (sigma == 0.0 || !std::isfinite(mu)) return mu;
  return mu + sigma * norm_rand();
}

// Cells between two interrupt checks within a row: a row can be as long as
// a matrix.
constexpr R_xlen_t kCellsPerPoll = R_xlen_t(1) << 12;

// Draws row by row (the order that fixes which deviate goes where) while
// the matrices are stored by column: each cell of a row sits in another
// cache line, often on another page, which the hardware prefetcher does not
// follow. The lines this many cells further along the row are requested
// ahead, so that a line is there when its draw is done.
constexpr R_xlen_t kCellsAhead = 32;

// Writes every cell of the result where it reads the offspring's value, so
// no copy precedes the draws: a cell whose uniform falls below the rate
// gets z + value, z drawn right after that uniform, the others value.
VELMO_ALWAYS_INLINE void mutate_cell(const double* from, double* to,
                                     R_xlen_t at, double mutation_rate) {
  const double u = runif_0_1();
  if (mutation_rate > u) {
    const double z = rnorm_0_01();
    to[at] = z + from[at];
  } else {
    to[at] = from[at];
  }
}

void copy_and_mutate(const double* from, double* to, R_xlen_t rows,
                     R_xlen_t genes, double mutation_rate,
                     velmo::InterruptPoll& poll) {
  const R_xlen_t ahead = kCellsAhead * rows;
  for (R_xlen_t i = 0; i < rows; ++i) {
    // Cell (i, j) is at i + j * rows; the row's last cells have nothing
    // left to fetch ahead of them.
    const R_xlen_t row_end = i + genes * rows;
    const R_xlen_t fetch_end = genes > kCellsAhead ? row_end - ahead : i;
    R_xlen_t at = i;
    while (at < row_end) {
      const R_xlen_t chunk_end = std::min(row_end, at + kCellsPerPoll * rows);
      const R_xlen_t cells = (chunk_end - at) / rows;
      const R_xlen_t fetching = std::min(chunk_end, fetch_end);
      for (; at < fetching; at += rows) {
        VELMO_PREFETCH(from + at + ahead);
        VELMO_PREFETCH_WRITE(to + at + ahead);
        mutate_cell(from, to, at, mutation_rate);
      }
      for (; at < chunk_end; at += rows) mutate_cell(from, to, at, mutation_rate);
      poll.add(cells * velmo::kDrawWork);
    }
  }
}

// At a low rate and beyond the cache it is cheaper to copy the matrix
// first, one sequential pass, and then touch only the cells that mutate:
// each of those costs a cache miss, each cell of a strided pass a good
// part of one. The draws are the same either way.
constexpr R_xlen_t kCacheBytes = R_xlen_t(512) << 10;
constexpr double kSparseRate = 0.05;

void mutate_copy(double* to, R_xlen_t rows, R_xlen_t genes,
                 double mutation_rate, velmo::InterruptPoll& poll) {
  for (R_xlen_t i = 0; i < rows; ++i) {
    double* cell = to + i;
    R_xlen_t j = 0;
    while (j < genes) {
      const R_xlen_t start = j;
      const R_xlen_t end = std::min(genes, j + kCellsPerPoll);
      for (; j < end; ++j, cell += rows) {
        const double u = runif_0_1();
        if (mutation_rate > u) {
          const double z = rnorm_0_01();
          *cell = z + *cell;
        }
      }
      poll.add((end - start) * velmo::kDrawWork);
    }
  }
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix mutation_cpp(const Rcpp::NumericMatrix& offspring,
                                 double mutation_rate) {
  const velmo::Shape off = velmo::shape_of(offspring, "offspring");
  const R_xlen_t rows = off.nrow;
  const R_xlen_t genes = off.ncol;

  // Every cell is written below.
  Rcpp::NumericMatrix mutated = velmo::new_matrix_like(offspring);
  velmo::InterruptPoll poll;
  const double* from = offspring.begin();
  double* to = mutated.begin();
  const R_xlen_t cells = rows * genes;
  if (cells == 0) return mutated;
  if (cells * R_xlen_t(sizeof(double)) >= kCacheBytes &&
      mutation_rate < kSparseRate) {
    velmo::copy_polled(from, cells, to, poll);
    mutate_copy(to, rows, genes, mutation_rate, poll);
  } else {
    copy_and_mutate(from, to, rows, genes, mutation_rate, poll);
  }
  return mutated;
}
