# Data on which the order of the additions and their rounding show: used by
# the fitness tests and by tools/check-fma.sh, which sources this file.

# Values spread over many binades, so that any change in the order of the
# additions or in their rounding shows in the last bits.
spread_matrix <- function(nrow, ncol) {
  n <- nrow * ncol
  matrix(rnorm(n) * 2^sample(-20:20, n, replace = TRUE), nrow, ncol)
}

# Inputs on which fusing d * d into the running partial sum (one rounding
# instead of two) changes the result; tools/check-fma.sh confirms this with
# std::fma and runs the exactness tests on a build that allows contraction.
#
# Two samples of 2^-27 square exactly to 2^-54 each; then (1 + 2^-27)^2 =
# 1 + 2^-26 + 2^-54 rounds to 1 + 2^-26, and 2^-53 + (1 + 2^-26) is a tie
# that rounds to even: 1 + 2^-26. A fused step keeps the 2^-54 and rounds up
# to 1 + 2^-26 + 2^-52. The three layouts put the step in a group of four
# samples, in the remainder after the groups and after a full group; 130
# individuals fill one block of 128 and leave a padded group of two.
fma_sensitive_cases <- function() {
  a <- 2^-27
  b <- 1 + 2^-27
  layouts <- list(c(a, a, b, 0), c(a, a, b), c(0, 0, 0, 0, a, a, b))
  cases <- lapply(layouts, function(samples) {
    list(reference = matrix(samples, 1), population = matrix(0, 130, 1),
         rounded = rep(1 + 2^-26, 130), fused = rep(1 + 2^-26 + 2^-52, 130))
  })
  # Random data, where a quarter of the individuals' fused sums differ (this
  # reseeds the session's generator).
  set.seed(5)
  cases[[4]] <- list(reference = spread_matrix(20, 128), population = spread_matrix(200, 20))
  cases
}
