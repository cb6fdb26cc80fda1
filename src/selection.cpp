#include "velmo.h"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace {

constexpr R_xlen_t kSortedGatherGenes = 8;
constexpr R_xlen_t kSortedGatherBytes = R_xlen_t(512) << 10;

// Smallest value first, ties to the lower row: the order a repeated
// minimum scan with a strict comparison produces (-0 equals +0 here too).
// No two rows compare equal, so the order of the chosen rows is unique.
struct Better {
  const double* f;
  bool operator()(int a, int b) const {
    return f[a] < f[b] || (!(f[b] < f[a]) && a < b);
  }
};

// Sorting many rows takes long enough to need the interrupt check. The
// library's selection and sort cannot stop halfway, so ranges longer than
// this are first split around a pivot, one linear pass each with a check
// after it, and only shorter ones are left to the library.
constexpr R_xlen_t kSortPiece = R_xlen_t(1) << 16;

// Splits [first, last) around the median of its first, middle and last row
// and returns where that pivot ends up: rows before it are better, rows
// after it worse.
int* split(int* first, int* last, Better better, velmo::InterruptPoll& poll) {
  int* middle = first + (last - first) / 2;
  int a = *first, b = *middle, c = *(last - 1);
  if (better(b, a)) std::swap(a, b);
  if (better(c, b)) std::swap(b, c);
  if (better(b, a)) std::swap(a, b);
  const int pivot = b;
  int* cut = std::partition(first, last, [&](int row) { return better(row, pivot); });
  std::iter_swap(cut, std::find(cut, last, pivot));
  poll.add((last - first) * velmo::kCellWork);
  return cut;
}

// std::nth_element(first, nth, last) with interrupt checks.
void select_nth(int* first, int* nth, int* last, Better better,
                velmo::InterruptPoll& poll) {
  for (int depth = 0; last - first > kSortPiece && depth < 64; ++depth) {
    int* cut = split(first, last, better, poll);
    if (cut == nth) return;
    if (cut < nth) {
      first = cut + 1;
    } else {
      last = cut;
    }
  }
  std::nth_element(first, nth, last, better);
  poll.add((last - first) * velmo::kCellWork);
}

// std::sort(first, last) with interrupt checks. A range that keeps
// splitting badly goes to the library whole, which bounds the time.
void sort_rows(int* first, int* last, Better better, velmo::InterruptPoll& poll,
               int depth = 0) {
  while (last - first > kSortPiece && depth < 64) {
    int* cut = split(first, last, better, poll);
    ++depth;
    // The shorter side recursively, the longer one in this loop.
    if (cut - first < last - cut) {
      sort_rows(first, cut, better, poll, depth);
      first = cut + 1;
    } else {
      sort_rows(cut + 1, last, better, poll, depth);
      last = cut;
    }
  }
  std::sort(first, last, better);
  poll.add((last - first) * 16 * velmo::kCellWork);
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix selection_cpp(const Rcpp::NumericMatrix& population,
                                  const Rcpp::NumericVector& fitness,
                                  int num_parents) {
  const velmo::Shape pop = velmo::shape_of(population, "population");
  const R_xlen_t size = pop.nrow;
  const R_xlen_t genes = pop.ncol;

  if (num_parents <= 0) {
    return velmo::new_matrix(num_parents, static_cast<int>(genes));
  }

  if (fitness.size() < size) {
    throw std::invalid_argument(
        "`fitness` has " + std::to_string(fitness.size()) +
        " values but `population` has " + std::to_string(size) +
        " rows: each row needs a fitness value.");
  }
  const double* f = fitness.begin();
  velmo::InterruptPoll poll;

  // Only rows scoring below +Inf can ever be chosen (NaN and NA compare false).
  std::unique_ptr<int[]> eligible_rows = velmo::scratch<int>(size, [&] {
    return "the eligible rows of the " + std::to_string(size) + "-row `population`";
  });
  int* rows = eligible_rows.get();
  R_xlen_t eligible = 0;
  velmo::polled_loop(0, size, velmo::kCellWork, poll, [&](R_xlen_t j) {
    if (f[j] < R_PosInf) rows[eligible++] = static_cast<int>(j);
  });
  if (eligible < num_parents) {
    throw std::invalid_argument(
        "`num_parents` is " + std::to_string(num_parents) + " but only " +
        std::to_string(eligible) + " of the " + std::to_string(size) +
        " rows of `population` have a fitness below +Inf.");
  }

  const Better better{f};
  int* const chosen = rows + num_parents;
  if (num_parents < eligible) select_nth(rows, chosen, rows + eligible, better, poll);
  sort_rows(rows, chosen, better, poll);

  // Made only once the call is known to succeed, so an impossible
  // `num_parents` fails before a large result is allocated; every cell of it
  // is written below.
  Rcpp::NumericMatrix parents = velmo::new_matrix(
      num_parents, static_cast<int>(genes), /* zero_fill = */ false);
  const R_xlen_t k = num_parents;
  if (genes == 0) return parents;

  // Parent i is population row rows[i]. For a population beyond the cache
  // with more than a few genes each column is gathered in ascending
  // population row, so that a column of the population is read front to
  // back, which the hardware prefetcher follows, instead of in the random
  // order of fitness; the one sort that this takes is then soon repaid.
  std::unique_ptr<std::uint64_t[]> order = velmo::scratch<std::uint64_t>(k, [&] {
    return "the rows of `num_parents` = " + std::to_string(num_parents) + " parents";
  });
  std::uint64_t* o = order.get();
  for (R_xlen_t i = 0; i < k; ++i) {
    o[i] = (static_cast<std::uint64_t>(rows[i]) << 32) | static_cast<std::uint64_t>(i);
  }
  if (genes >= kSortedGatherGenes &&
      size * genes * R_xlen_t(sizeof(double)) >= kSortedGatherBytes) {
    std::sort(o, o + k);
  }
  eligible_rows.reset();

  const double* src = population.begin();
  double* out = parents.begin();
  const auto gather = [&](const double* column, double* dest) {
    velmo::polled_loop(0, k, velmo::kCellWork, poll, [&](R_xlen_t t) {
      dest[o[t] & 0xffffffffu] = column[o[t] >> 32];
    });
  };
#if defined(__SSE2__)
  if (k * genes * R_xlen_t(sizeof(double)) >= velmo::kStreamingBytes &&
      k <= velmo::kBufferRows) {
    // Each column is assembled in the buffer and streamed out with stores
    // that bypass the cache.
    std::unique_ptr<double[]> buffer = velmo::scratch<double>(k, [&] {
      return "a buffer of one column of `num_parents` = " + std::to_string(num_parents) +
             " parents";
    });
    for (R_xlen_t g = 0; g < genes; ++g) {
      gather(src + g * size, buffer.get());
      velmo::stream_column(buffer.get(), k, out + g * k);
    }
    // Streaming stores are weakly ordered; make them visible before R reads.
    _mm_sfence();
    return parents;
  }
#endif
  for (R_xlen_t g = 0; g < genes; ++g) gather(src + g * size, out + g * k);
  return parents;
}
