// Squared error of each individual against every sample, blocked so that the
// innermost loops run across individuals over contiguous memory.
#ifndef VELMO_FITNESS_H
#define VELMO_FITNESS_H

#include "velmo.h"

#include <algorithm>

namespace velmo {

// Individuals per block: their partial sums and one population column slice
// stay in L1 while the block walks through the genes.
constexpr R_xlen_t kFitnessBlock = 128;

// Individuals per group. The kernel's innermost loop has this fixed trip
// count, so the compiler turns it into vector instructions at -O2 without a
// scalar remainder; a block is a run-time number of groups, so only the last
// group of the population, never a whole block, needs padding.
constexpr R_xlen_t kFitnessGroup = 4;

// Check for an interrupt after about this many squared differences. A build
// can set another interval, e.g. -DVELMO_INTERRUPT_EVERY=0x7fffffffffffffff
// to measure what the checks cost (bench/interrupt.R).
#ifndef VELMO_INTERRUPT_EVERY
#define VELMO_INTERRUPT_EVERY (R_xlen_t(1) << 23)
#endif
constexpr R_xlen_t kInterruptEvery = VELMO_INTERRUPT_EVERY;

// Adds the squared differences between one reference value per sample and
// groups * kFitnessGroup individuals into their per-gene partial sums. Each
// individual keeps its own sum and adds samples in ascending order, so
// vectorising across individuals leaves every rounding as in the sequential
// loop. Samples go four at a time so that each partial sum is loaded and
// stored once per four additions.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    defined(__linux__) && !defined(VELMO_NO_CLONES)
__attribute__((target_clones("avx2", "default")))
#endif
inline void gene_block(const double* __restrict__ ref_row, R_xlen_t stride,
                       R_xlen_t samples, const double* __restrict__ x,
                       double* __restrict__ partial, R_xlen_t groups) {
  for (R_xlen_t t = 0; t < groups * kFitnessGroup; ++t) partial[t] = 0.0;
  R_xlen_t k = 0;
  for (; k + 4 <= samples; k += 4) {
    const double r0 = ref_row[k * stride];
    const double r1 = ref_row[(k + 1) * stride];
    const double r2 = ref_row[(k + 2) * stride];
    const double r3 = ref_row[(k + 3) * stride];
    for (R_xlen_t g = 0; g < groups; ++g) {
      double* __restrict__ p = partial + g * kFitnessGroup;
      const double* __restrict__ xg = x + g * kFitnessGroup;
      for (R_xlen_t u = 0; u < kFitnessGroup; ++u) {
        const double xt = xg[u];
        const double d0 = r0 - xt;
        const double d1 = r1 - xt;
        const double d2 = r2 - xt;
        const double d3 = r3 - xt;
        const double q0 = d0 * d0;
        const double q1 = d1 * d1;
        const double q2 = d2 * d2;
        const double q3 = d3 * d3;
        p[u] = (((p[u] + q0) + q1) + q2) + q3;
      }
    }
  }
  for (; k < samples; ++k) {
    const double r = ref_row[k * stride];
    for (R_xlen_t g = 0; g < groups; ++g) {
      double* __restrict__ p = partial + g * kFitnessGroup;
      const double* __restrict__ xg = x + g * kFitnessGroup;
      for (R_xlen_t u = 0; u < kFitnessGroup; ++u) {
        const double d = r - xg[u];
        const double q = d * d;
        p[u] = p[u] + q;
      }
    }
  }
}

// ref: genes x samples; pop: size x (>= genes), column-major, with
// leading dimension size; out: size values, zero on entry.
template <typename Interrupt>
inline void squared_error(const double* ref, R_xlen_t genes, R_xlen_t samples,
                          const double* pop, R_xlen_t size, double* out,
                          Interrupt check_interrupt) {
  double partial[kFitnessBlock];
  double padded[kFitnessBlock];
  R_xlen_t since_check = 0;
  for (R_xlen_t i0 = 0; i0 < size; i0 += kFitnessBlock) {
    const R_xlen_t width = std::min(kFitnessBlock, size - i0);
    const R_xlen_t groups = (width + kFitnessGroup - 1) / kFitnessGroup;
    const bool ragged = width % kFitnessGroup != 0;
    double* total = out + i0;
    for (R_xlen_t j = 0; j < genes; ++j) {
      const double* x = pop + i0 + j * size;
      if (ragged) {
        // The kernel reads whole groups; the padding's sums are computed
        // and thrown away.
        std::copy(x, x + width, padded);
        std::fill(padded + width, padded + groups * kFitnessGroup, 0.0);
        x = padded;
      }
      gene_block(ref + j, genes, samples, x, partial, groups);
      for (R_xlen_t t = 0; t < width; ++t) total[t] = total[t] + partial[t];
      since_check += groups * kFitnessGroup * samples;
      if (since_check >= kInterruptEvery) {
        since_check = 0;
        check_interrupt();
      }
    }
  }
}

}  // namespace velmo

#endif  // VELMO_FITNESS_H
