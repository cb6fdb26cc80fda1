// Squared error of each individual against every sample, vectorised across
// individuals. Every individual's sums run in a vector lane of their own,
// so each addition is the one of the sequential loop: for every gene, the
// samples in ascending order into a partial sum starting from 0, then the
// finished partial sum into the individual's total, genes in ascending
// order. Wider vectors only put more individuals side by side.
#ifndef VELMO_FITNESS_H
#define VELMO_FITNESS_H

#include "velmo.h"

#include <algorithm>
#include <cstring>
#include <vector>

// Vector types of GCC and clang; a compiler without them gets one lane.
#if defined(__GNUC__) || defined(__clang__)
#define VELMO_VECTOR_TYPES 1
#endif

// Besides the portable path, x86-64 Linux builds with GCC or clang get an
// AVX2 path and a wide path (AVX-512F, groups twice as wide), one of them
// picked at run time by what the CPU supports. Build-time switches:
//   -DVELMO_NO_CLONES     only the portable path, on every CPU;
//   -DVELMO_WIDE_AS_AVX2  the wide path's code (groups of eight lanes) is
//                         built for AVX2 and taken on every CPU with AVX2,
//                         so a machine without AVX-512 can run and check it
//                         (tools/check-fma.sh does).
#if defined(VELMO_VECTOR_TYPES) && defined(__x86_64__) && defined(__linux__) && \
    !defined(VELMO_NO_CLONES)
#define VELMO_FITNESS_CLONES 1
#if defined(VELMO_WIDE_AS_AVX2)
#define VELMO_WIDE_TARGET "avx2"
#else
#define VELMO_WIDE_TARGET "avx512f"
#endif
#endif

namespace velmo {

struct FitnessProblem {
  const double* ref;  // genes x samples
  R_xlen_t genes;
  R_xlen_t samples;
  const double* pop;  // size x (>= genes), leading dimension size
  R_xlen_t size;
  const double* pop_end;  // one past the population's storage
  double* out;        // size values, zero on entry
};

// Individuals per block: the reference data is read once per block, and a
// block's partial sums for one tile of genes (at most 32 genes, 128 KiB)
// stay in the second-level cache.
constexpr R_xlen_t kFitnessBlock = 512;

// The reference data is worked through in tiles of a few genes by a few
// samples. Up to kWholeSamples samples a tile holds every sample of its
// genes, so each gene's sum is finished inside one tile; past that a tile
// holds kTileSamples samples of kTileGenes genes, and the sums of a block's
// individuals are parked between tiles. Either way one sample's genes of a
// tile lie side by side in the reference data, so a tile is read as runs of
// whole cache lines from a few pages, never a line or a page per value.
constexpr R_xlen_t kTileDoubles = 2048;  // 16 KiB: first-level cache
constexpr R_xlen_t kWholeSamples = 256;
constexpr R_xlen_t kMaxWholeGenes = 256;
constexpr R_xlen_t kTileSamples = 64;
constexpr R_xlen_t kTileGenes = kTileDoubles / kTileSamples;
// A tile read in place is not held in the first-level cache as a whole, so
// it can be wider: runs of 4 KiB, and only a few samples, so that the few
// streams it reads at once, one per sample, run through memory in order.
// The cache is asked for the lines kAheadGenes genes ahead of those being
// worked on, in this tile or the next.
constexpr R_xlen_t kInPlaceGenes = 512;
constexpr R_xlen_t kInPlaceSamples = 16;
constexpr R_xlen_t kAheadGenes = 64;
constexpr R_xlen_t kFewSamples = 8;

// A block is whole vectors of the widest path, so only the population's
// last group can be ragged.
static_assert(kFitnessBlock % 8 == 0, "blocks of whole vectors");

#if defined(VELMO_VECTOR_TYPES)
template <int L>
struct Lanes;
template <>
struct Lanes<2> {
  typedef double type __attribute__((vector_size(16)));
};
template <>
struct Lanes<4> {
  typedef double type __attribute__((vector_size(32)));
};
template <>
struct Lanes<8> {
  typedef double type __attribute__((vector_size(64)));
};
#else
template <int L>
struct Lanes {
  typedef double type;
};
#endif

template <typename V>
constexpr int lanes_of() {
  return static_cast<int>(sizeof(V) / sizeof(double));
}

// Vectors go in and out by reference: a vector wider than the baseline
// target passed by value would change the calling convention, which GCC
// warns about even where every call is inlined. The loads and stores make
// no assumption about alignment: R puts a matrix's values at any multiple
// of 16 bytes.
template <typename V>
VELMO_ALWAYS_INLINE void load(V& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}

template <typename V>
VELMO_ALWAYS_INLINE void store(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// A copy of r in every lane, with no arithmetic that could touch its bits.
template <typename V>
VELMO_ALWAYS_INLINE void splat(V& v, double r) {
  double lane[lanes_of<V>()];
  for (int l = 0; l < lanes_of<V>(); ++l) lane[l] = r;
  std::memcpy(&v, lane, sizeof v);
}

// Where a tile's values are: sample k of gene g at r[g * gene_step +
// k * sample_step]. A tile copied into the buffer has each gene's samples
// side by side (sample_step 1); one read in place has the reference data's
// layout (gene_step 1, sample_step the gene count).
struct Tile {
  const double* r;
  R_xlen_t gene_step;
  R_xlen_t sample_step;
  R_xlen_t genes;
  R_xlen_t samples;
};

// One call's group of individuals: A vectors of them (lanes of them real),
// their values for gene j at x[j * ld], up to the end of the population's
// storage. What a group needs next is fetched while it works: the values
// of the individuals that come after it (x_next, for next_genes genes) and,
// for a tile read in place, the next tile (ahead).
struct Group {
  const double* x;
  R_xlen_t ld;
  R_xlen_t lanes;
  const double* x_end;
  const double* x_next;
  R_xlen_t next_genes;
};

// Prefetches into the second-level cache: what they fetch is used only
// after a whole tile's work.
#if defined(__GNUC__) || defined(__clang__)
#define VELMO_PREFETCH_L2(p) __builtin_prefetch(p, 0, 2)
#else
#define VELMO_PREFETCH_L2(p) static_cast<void>(p)
#endif

// The W values of a group at x, as far as they lie in storage.
template <int W>
VELMO_ALWAYS_INLINE void prefetch_values(const double* x, const double* end) {
  const R_xlen_t n = std::min<R_xlen_t>(W, end - x);
  for (R_xlen_t l = 0; l < n; l += 8) VELMO_PREFETCH_L2(x + l);
  if (n > 0) VELMO_PREFETCH_L2(x + n - 1);
}

// The sums of G genes, g to g + G - 1, of a group of A vectors, side by
// side: G * A independent sums hide the latency of the additions, and a
// population too small for A vectors gets its independent sums from several
// genes instead. Each gene's sum starts from 0 (first) or from what the
// tile before parked in partial, takes the tile's samples in ascending
// order and is then parked again, or (last) added to the totals, which stay
// in registers from gene to gene, genes in ascending order.
template <typename V, int G, int A>
VELMO_ALWAYS_INLINE void genes_step(const Group& grp, const Tile& t, R_xlen_t g,
                                    bool first, bool last, double* partial,
                                    R_xlen_t partial_ld, V* total) {
  constexpr int L = lanes_of<V>();
  constexpr int W = A * L;
  V xv[G][A];
  V sum[G][A];
#pragma GCC unroll 4
  for (int h = 0; h < G; ++h) {
    const double* xg = grp.x + (g + h) * grp.ld;
    double padded[W];
    if (xg + W > grp.x_end) {
      // Only the group of the population's last individuals can reach past
      // its storage, and only in its last columns; the padding's sums are
      // computed and thrown away. Elsewhere a ragged group's padding lanes
      // read the next column's first values.
      std::fill(padded, padded + W, 0.0);
      std::copy(xg, xg + grp.lanes, padded);
      xg = padded;
    }
#pragma GCC unroll 8
    for (int a = 0; a < A; ++a) {
      load(xv[h][a], xg + a * L);
      if (first) {
        sum[h][a] = V{};
      } else {
        load(sum[h][a], partial + (g + h) * partial_ld + a * L);
      }
    }
    if (g + h < grp.next_genes) prefetch_values<W>(grp.x_next + (g + h) * grp.ld, grp.x_end);
  }
  const double* r = t.r + g * t.gene_step;
  for (R_xlen_t k = 0; k < t.samples; ++k, r += t.sample_step) {
#pragma GCC unroll 4
    for (int h = 0; h < G; ++h) {
      V rk;
      splat(rk, r[h * t.gene_step]);
#pragma GCC unroll 8
      for (int a = 0; a < A; ++a) {
        const V d = rk - xv[h][a];
        const V q = d * d;
        sum[h][a] = sum[h][a] + q;
      }
    }
  }
#pragma GCC unroll 4
  for (int h = 0; h < G; ++h) {
    if (!last) {
#pragma GCC unroll 8
      for (int a = 0; a < A; ++a) store(partial + (g + h) * partial_ld + a * L, sum[h][a]);
    } else {
#pragma GCC unroll 8
      for (int a = 0; a < A; ++a) total[a] = total[a] + sum[h][a];
    }
  }
}

// Asks for the lines of tile `ahead` (read in place) a share at a time:
// share `step` of `steps`.
VELMO_ALWAYS_INLINE void prefetch_tile(const Tile& ahead, R_xlen_t step,
                                       R_xlen_t steps) {
  if (ahead.r == nullptr || step >= steps) return;
  const R_xlen_t per = (ahead.samples + steps - 1) / steps;
  const R_xlen_t k1 = std::min(ahead.samples, (step + 1) * per);
  for (R_xlen_t k = step * per; k < k1; ++k) {
    const double* run = ahead.r + k * ahead.sample_step;
    for (R_xlen_t g = 0; g < ahead.genes; g += 8) VELMO_PREFETCH_L2(run + g);
    VELMO_PREFETCH_L2(run + ahead.genes - 1);
  }
}

// For a tile read in place, before genes g to g + step - 1: asks for the
// line kAheadGenes genes on of every sample, once per line, in this tile or
// past its end in the next one (ahead).
VELMO_ALWAYS_INLINE void prefetch_ahead(const Tile& t, const Tile& ahead,
                                        R_xlen_t g, R_xlen_t step) {
  R_xlen_t on = g + kAheadGenes;
  const Tile* in = &t;
  if (on >= t.genes) {
    on -= t.genes;
    in = &ahead;
    if (on >= ahead.genes) return;
  }
  const double* p = in->r + on;
  // The first gene of a line, among these step genes.
  const std::uintptr_t in_line = reinterpret_cast<std::uintptr_t>(p) & 63;
  if (g > 0 && in_line >= static_cast<std::uintptr_t>(step) * sizeof(double)) return;
  for (R_xlen_t k = 0; k < in->samples; ++k) VELMO_PREFETCH(p + k * in->sample_step);
}

// Prefetching: a tile read in place asks for the lines kAheadGenes genes
// ahead as it goes (prefetch_ahead); a copied tile's groups share out the
// lines of the next tile among all their steps, step0 onwards of steps, so
// that the requests trickle out while the tile is worked on rather than in
// a burst that the cache would partly drop.
struct Ahead {
  Tile tile;
  bool in_place;
  R_xlen_t step0;
  R_xlen_t steps;
};

// A group of A vectors against a whole tile, G genes at a time.
template <typename V, int G, int A>
VELMO_ALWAYS_INLINE void accumulate(const Group& grp, const Tile& t,
                                    const Ahead& ahead, bool first, bool last,
                                    double* partial, R_xlen_t partial_ld,
                                    double* out) {
  constexpr int L = lanes_of<V>();
  constexpr int W = A * L;
  V total[A];
  if (last) {
    if (grp.lanes == W) {
#pragma GCC unroll 8
      for (int a = 0; a < A; ++a) load(total[a], out + a * L);
    } else {
      double s[W] = {};
      std::copy(out, out + grp.lanes, s);
#pragma GCC unroll 8
      for (int a = 0; a < A; ++a) load(total[a], s + a * L);
    }
  }
  R_xlen_t g = 0;
  R_xlen_t step = ahead.step0;
  for (; g + G <= t.genes; g += G, ++step) {
    if (ahead.in_place) {
      prefetch_ahead(t, ahead.tile, g, G);
    } else {
      prefetch_tile(ahead.tile, step, ahead.steps);
    }
    genes_step<V, G, A>(grp, t, g, first, last, partial, partial_ld, total);
  }
  for (; g < t.genes; ++g, ++step) {
    if (ahead.in_place) {
      prefetch_ahead(t, ahead.tile, g, 1);
    } else {
      prefetch_tile(ahead.tile, step, ahead.steps);
    }
    genes_step<V, 1, A>(grp, t, g, first, last, partial, partial_ld, total);
  }
  if (last) {
    if (grp.lanes == W) {
#pragma GCC unroll 8
      for (int a = 0; a < A; ++a) store(out + a * L, total[a]);
    } else {
      double s[W];
#pragma GCC unroll 8
      for (int a = 0; a < A; ++a) store(s + a * L, total[a]);
      std::copy(s, s + grp.lanes, out);
    }
  }
}

// Vectors per group: four keep enough sums in flight; the last group of a
// block takes the one to three left over (up to seven). A block of fewer
// than four vectors takes two genes at a time (two or three vectors) or four
// (one vector), so that it too has at least four sums in flight.
constexpr int kGroupVectors = 4;

template <typename V>
VELMO_ALWAYS_INLINE void accumulate_group(int vectors, const Group& grp,
                                          const Tile& t, const Ahead& ahead,
                                          bool first, bool last,
                                          double* partial,
                                          R_xlen_t partial_ld, double* out) {
#define VELMO_GROUP(G, A) \
  accumulate<V, G, A>(grp, t, ahead, first, last, partial, partial_ld, out)
  switch (vectors) {
    case 1: VELMO_GROUP(4, 1); break;
    case 2: VELMO_GROUP(2, 2); break;
    case 3: VELMO_GROUP(2, 3); break;
    case 4: VELMO_GROUP(1, 4); break;
    case 5: VELMO_GROUP(1, 5); break;
    case 6: VELMO_GROUP(1, 6); break;
    default: VELMO_GROUP(1, 7); break;
  }
#undef VELMO_GROUP
}

// Copies genes j0 .. j0 + n - 1, samples k0 .. k0 + len - 1 of the
// reference data into rows, one gene after another.
inline void copy_tile(const FitnessProblem& f, R_xlen_t j0, R_xlen_t n,
                      R_xlen_t k0, R_xlen_t len, double* rows) {
  const R_xlen_t stride = f.genes;
  const double* src = f.ref + j0 + k0 * stride;
  for (R_xlen_t k = 0; k < len; ++k, src += stride) {
    for (R_xlen_t g = 0; g < n; ++g) rows[g * len + k] = src[g];
  }
}

template <typename V>
VELMO_ALWAYS_INLINE void squared_error_in_lanes(const FitnessProblem& f,
                                                InterruptPoll& poll) {
  constexpr int L = lanes_of<V>();
  const bool whole_copy = f.samples <= kWholeSamples;
  const R_xlen_t block = std::min(kFitnessBlock, f.size);
  const R_xlen_t block_vectors = (block + L - 1) / L;
  // A block of one group reads each value of the reference data once, so
  // a copy would cost as much as it saves: it reads the tiles in place.
  // Several groups read each value again and again, from a copy whose
  // genes lie in whole lines of their own (read in place, a gene's samples
  // are a line and often a page apart, and strides of a power of two cram
  // them into the same few cache sets). Only the last block can be smaller
  // than the first, and it copies too if the first does.
  // With so few samples that a tile's rows, one per sample, fit in one set
  // of the first-level cache whatever their stride, a tile read in place
  // stays there for all the groups, and copying it would only add work.
  const bool few_samples = f.samples <= kFewSamples;
  const bool copy = block_vectors >= 2 * kGroupVectors && f.genes > 1 && !few_samples;
  // A single gene's samples are contiguous, one stream however many.
  const R_xlen_t in_place_samples = f.genes == 1 ? kTileDoubles : kInPlaceSamples;
  const bool whole = copy ? whole_copy : f.samples <= in_place_samples;
  const R_xlen_t tile_samples =
      whole ? f.samples : copy ? kTileSamples : in_place_samples;
  const R_xlen_t tile_genes =
      !copy ? (block_vectors >= 2 * kGroupVectors && few_samples
                   ? std::min(kInPlaceGenes, kTileDoubles / f.samples)
                   : kInPlaceGenes)
      : whole ? std::max<R_xlen_t>(1, std::min(kMaxWholeGenes, kTileDoubles / f.samples))
              : kTileGenes;
  const R_xlen_t partial_ld = block_vectors * L;
  std::vector<double> rows_buffer(copy ? kTileDoubles : 0);
  std::vector<double> partial_buffer(whole ? 0 : std::min(tile_genes, f.genes) * partial_ld);
  double* const rows = rows_buffer.data();
  double* const partial = partial_buffer.data();
  const Tile none{nullptr, 0, 0, 0, 0};
  auto in_place = [&](R_xlen_t j0, R_xlen_t k0) {
    if (j0 >= f.genes) return none;
    return Tile{f.ref + j0 + k0 * f.genes, 1, f.genes,
                std::min(tile_genes, f.genes - j0),
                std::min(tile_samples, f.samples - k0)};
  };
  for (R_xlen_t i0 = 0; i0 < f.size; i0 += kFitnessBlock) {
    const R_xlen_t width = std::min(kFitnessBlock, f.size - i0);
    const R_xlen_t vectors = (width + L - 1) / L;
    for (R_xlen_t j0 = 0; j0 < f.genes; j0 += tile_genes) {
      const R_xlen_t n = std::min(tile_genes, f.genes - j0);
      for (R_xlen_t k0 = 0; k0 < f.samples; k0 += tile_samples) {
        const R_xlen_t len = std::min(tile_samples, f.samples - k0);
        const bool first = k0 == 0;
        const bool last = k0 + len == f.samples;
        // The tile after this one: the next samples of these genes, then
        // the next genes, then (for the next block) the first genes again.
        R_xlen_t next_j = last ? j0 + n : j0;
        const R_xlen_t next_k = last ? 0 : k0 + len;
        R_xlen_t next_i = i0;
        if (next_j >= f.genes && i0 + width < f.size) {
          next_j = 0;
          next_i = i0 + width;
        }
        const Tile ahead = in_place(next_j, next_k);
        Tile t = in_place(j0, k0);
        if (copy) {
          copy_tile(f, j0, n, k0, len, rows);
          t = Tile{rows, len, 1, n, len};
        }
        const int groups = static_cast<int>(
            vectors < 2 * kGroupVectors ? 1 : vectors / kGroupVectors);
        // A group of a copied tile takes its genes one at a time, and the
        // next tile's lines are all asked for three quarters of the way.
        const R_xlen_t shares = groups * n * 3 / 4 + 1;
        const double* column = f.pop + j0 * f.size + i0;
        R_xlen_t v0 = 0;
        while (v0 < vectors) {
          const R_xlen_t left = vectors - v0;
          const int group = static_cast<int>(
              left < 2 * kGroupVectors ? left : kGroupVectors);
          const R_xlen_t at = v0 * L;
          const R_xlen_t lanes = std::min<R_xlen_t>(group * L, width - at);
          // The individuals after this group, at the same genes, or the
          // first of the block at the next tile's genes.
          const double* x_next = column + at + group * L;
          R_xlen_t next_genes = n;
          if (v0 + group >= vectors) {
            x_next = f.pop + next_i;
            next_genes = 0;
            if (next_j < f.genes) {
              x_next += next_j * f.size;
              next_genes = std::min(tile_genes, f.genes - next_j);
            }
          }
          const Group grp{column + at, f.size, lanes, f.pop_end, x_next, next_genes};
          const R_xlen_t group_index = v0 / kGroupVectors;
          const Ahead pre{ahead, !copy, group_index * n, shares};
          accumulate_group<V>(group, grp, t, pre, first, last,
                              partial + at, partial_ld, f.out + i0 + at);
          poll.add(lanes * n * len);
          v0 += group;
        }
      }
    }
  }
}

}  // namespace velmo

#endif  // VELMO_FITNESS_H
