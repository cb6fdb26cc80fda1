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
  double* out;        // size values, zero on entry
};

// Individuals per block. The reference data is read once per block, so for
// any population up to this size exactly once, and a block's partial sums
// (16 KiB) stay in the first-level cache.
constexpr R_xlen_t kFitnessBlock = 2048;

// The reference data goes through a buffer of this many doubles (16 KiB),
// a chunk of genes by a chunk of samples, each gene's samples contiguous.
// Read in place, each sample of a gene sits in another cache line and, for
// a few hundred genes or more, on another page; all groups of individuals
// would walk that stride again, and strides of a power of two cram every
// sample into the same few cache sets.
constexpr R_xlen_t kChunkDoubles = 2048;
constexpr R_xlen_t kMaxChunkGenes = 32;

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
// warns about even where every call is inlined.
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

// The kernel: one group of A vectors of individuals (lanes of them real,
// the rest padding) against a chunk of genes. For each gene g it adds the
// squared differences to that gene's samples in the chunk, rows[g * len]
// to rows[g * len + len - 1], to a partial sum; the first chunk of samples
// starts the sum from 0, a chunk that is not the last parks it in partial
// (chunks of samples are only ever one gene wide), and the last adds it to
// the individuals' total. Values and sums stay in registers for the whole
// run of samples: A independent sums hide the latency of the additions,
// and one broadcast load feeds them all.
template <typename V, int A>
VELMO_ALWAYS_INLINE void accumulate(const double* x, R_xlen_t ld,
                                    R_xlen_t lanes, const double* rows,
                                    R_xlen_t len, R_xlen_t chunk_genes,
                                    bool first, bool last, double* partial,
                                    double* total) {
  constexpr int L = lanes_of<V>();
  constexpr int W = A * L;
  const bool ragged = lanes < W;
  double padded[W];
  if (ragged) {
    // Only the population's last group is ragged; the padding's sums are
    // computed and thrown away.
    std::fill(padded, padded + W, 0.0);
  }
  for (R_xlen_t g = 0; g < chunk_genes; ++g) {
    const double* xg = x + g * ld;
    if (ragged) {
      std::copy(xg, xg + lanes, padded);
      xg = padded;
    }
    V xv[A];
    V sum[A];
#pragma GCC unroll 8
    for (int a = 0; a < A; ++a) {
      load(xv[a], xg + a * L);
      if (first) {
        sum[a] = V{};
      } else {
        load(sum[a], partial + a * L);
      }
    }
    const double* r = rows + g * len;
    for (R_xlen_t k = 0; k < len; ++k) {
      V rk;
      splat(rk, r[k]);
#pragma GCC unroll 8
      for (int a = 0; a < A; ++a) {
        const V d = rk - xv[a];
        const V q = d * d;
        sum[a] = sum[a] + q;
      }
    }
    if (!last) {
#pragma GCC unroll 8
      for (int a = 0; a < A; ++a) store(partial + a * L, sum[a]);
    } else if (!ragged) {
#pragma GCC unroll 8
      for (int a = 0; a < A; ++a) {
        V t;
        load(t, total + a * L);
        t = t + sum[a];
        store(total + a * L, t);
      }
    } else {
      double s[W];
#pragma GCC unroll 8
      for (int a = 0; a < A; ++a) store(s + a * L, sum[a]);
      for (R_xlen_t u = 0; u < lanes; ++u) total[u] = total[u] + s[u];
    }
  }
}

template <typename V>
VELMO_ALWAYS_INLINE void accumulate_group(int vectors, const double* x,
                                          R_xlen_t ld, R_xlen_t lanes,
                                          const double* rows, R_xlen_t len,
                                          R_xlen_t chunk_genes, bool first,
                                          bool last, double* partial,
                                          double* total) {
#define VELMO_GROUP(A)                                                      \
  accumulate<V, A>(x, ld, lanes, rows, len, chunk_genes, first, last,       \
                   partial, total)
  switch (vectors) {
    case 1: VELMO_GROUP(1); break;
    case 2: VELMO_GROUP(2); break;
    case 3: VELMO_GROUP(3); break;
    case 4: VELMO_GROUP(4); break;
    case 5: VELMO_GROUP(5); break;
    case 6: VELMO_GROUP(6); break;
    default: VELMO_GROUP(7); break;
  }
#undef VELMO_GROUP
}

// Vectors per group: four keep enough sums in flight; the last group of a
// block takes the one to three left over (up to seven), so none runs on
// fewer than four sums unless the block has fewer than four vectors in all.
constexpr int kGroupVectors = 4;

// Copies genes j0 .. j0 + n - 1, samples k0 .. k0 + len - 1 of the
// reference data into rows, one gene after another, and asks the cache for
// the lines the next chunk will copy (next_j, next_k), so that they arrive
// while this chunk is worked through.
inline void copy_chunk(const FitnessProblem& f, R_xlen_t j0, R_xlen_t n,
                       R_xlen_t k0, R_xlen_t len, R_xlen_t next_j,
                       R_xlen_t next_n, R_xlen_t next_k, double* rows) {
  const R_xlen_t stride = f.genes;
  const double* src = f.ref + j0 + k0 * stride;
  const double* ahead = f.ref + next_j + next_k * stride;
  const R_xlen_t ahead_len =
      next_j < f.genes ? std::min(len, f.samples - next_k) : 0;
  for (R_xlen_t k = 0; k < len; ++k, src += stride) {
    for (R_xlen_t g = 0; g < n; ++g) rows[g * len + k] = src[g];
    if (k < ahead_len) {
      const double* line = ahead + k * stride;
      for (R_xlen_t g = 0; g < next_n; g += 8) VELMO_PREFETCH(line + g);
      VELMO_PREFETCH(line + next_n - 1);
    }
  }
}

template <typename V>
VELMO_ALWAYS_INLINE void squared_error_in_lanes(const FitnessProblem& f,
                                                InterruptPoll& poll) {
  constexpr int L = lanes_of<V>();
  double rows[kChunkDoubles];
  double partial[kFitnessBlock];
  // A chunk is as many genes as fit with all their samples, or one gene
  // and as many samples as fit.
  const R_xlen_t chunk_genes =
      f.samples <= kChunkDoubles
          ? std::min(kMaxChunkGenes, kChunkDoubles / f.samples)
          : 1;
  const R_xlen_t chunk_samples = std::min(f.samples, kChunkDoubles);
  for (R_xlen_t i0 = 0; i0 < f.size; i0 += kFitnessBlock) {
    const R_xlen_t width = std::min(kFitnessBlock, f.size - i0);
    const R_xlen_t vectors = (width + L - 1) / L;
    for (R_xlen_t j0 = 0; j0 < f.genes; j0 += chunk_genes) {
      const R_xlen_t n = std::min(chunk_genes, f.genes - j0);
      for (R_xlen_t k0 = 0; k0 < f.samples; k0 += chunk_samples) {
        const R_xlen_t len = std::min(chunk_samples, f.samples - k0);
        const bool first = k0 == 0;
        const bool last = k0 + len == f.samples;
        const double* chunk = rows;
        if (f.genes == 1) {
          // A single gene's samples are contiguous already.
          chunk = f.ref + k0;
        } else {
          R_xlen_t next_j = j0;
          R_xlen_t next_k = k0 + len;
          if (last) {
            next_j = j0 + n;
            next_k = 0;
          }
          if (next_j >= f.genes && i0 + kFitnessBlock < f.size) next_j = 0;
          copy_chunk(f, j0, n, k0, len, next_j,
                     std::min(chunk_genes, f.genes - next_j), next_k, rows);
        }
        const double* column = f.pop + j0 * f.size + i0;
        R_xlen_t v0 = 0;
        while (v0 < vectors) {
          const R_xlen_t left = vectors - v0;
          const int group = static_cast<int>(
              left < 2 * kGroupVectors ? left : kGroupVectors);
          const R_xlen_t at = v0 * L;
          const R_xlen_t lanes = std::min<R_xlen_t>(group * L, width - at);
          accumulate_group<V>(group, column + at, f.size, lanes, chunk, len, n,
                              first, last, partial + at, f.out + i0 + at);
          poll.add(lanes * n * len);
          v0 += group;
        }
      }
    }
  }
}

}  // namespace velmo

#endif  // VELMO_FITNESS_H
