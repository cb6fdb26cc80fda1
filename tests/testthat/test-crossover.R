seeds <- c(1L, 42L, 2024L)

# NA and NaN sit in different columns, so no pair ever adds one to the other
# (which of two NaN payloads survives an addition is up to the hardware).
genes_with_gaps <- matrix(c(1.25, NA, 3, -4,
                            0.5, 2, NaN, 8,
                            -1, 1e-300, 7, 1e300), 4)

crossover_cases <- list(
  "several offspring"         = list(genes_with_gaps, 3L),
  "more offspring than parents" = list(genes_with_gaps, 11L),
  "one parent"                = list(matrix(c(2.5, -1, 1e-320), 1), 6L),
  "one gene"                  = list(matrix(c(1, 2, 3, 4, 5)), 4L),
  "no offspring"              = list(genes_with_gaps, 0L),
  "no genes"                  = list(matrix(numeric(0), 5, 0), 4L),
  "no parents and no genes"   = list(matrix(numeric(0), 0, 0), 3L),
  "no parents, no offspring"  = list(matrix(numeric(0), 0, 3), 0L),
  "sums that overflow"        = list(matrix(c(1.5e308, 1.6e308, -1.5e308, -1.7e308), 2), 5L),
  "named parents"             = list(matrix(1:6 / 4, 2, dimnames = list(c("p", "q"), c("x", "y", "z"))), 4L)
)

test_that("crossover matches the transcription, draws included", {
  for (name in names(crossover_cases)) {
    case <- crossover_cases[[name]]
    for (seed in seeds) {
      native <- with_seed_state(seed, call_routine("crossover", case))
      expected <- with_seed_state(seed, ref_crossover(case[[1]], case[[2]]))
      expect_identical(native, expected, label = sprintf("%s, seed %d", name, seed))
    }
  }
})

test_that("the result has dim and nothing else, and the parents are untouched", {
  parents <- matrix(1:6 / 4, 2, dimnames = list(c("p", "q"), c("x", "y", "z")))
  attr(parents, "origin") <- "selection"
  before <- deep_copy(parents)
  set.seed(3)
  offspring <- call_routine("crossover", list(parents, 5L))
  expect_identical(attributes(offspring), list(dim = c(5L, 3L)))
  expect_identical(parents, before)
})

test_that("the sum is formed before the halving", {
  # Both parents' genes are finite and so is their mean, but not their sum.
  parents <- matrix(c(1.5e308, 1.5e308, -1.5e308, -1.5e308), 2)
  set.seed(5)
  offspring <- call_routine("crossover", list(parents, 3L))
  expect_identical(offspring, matrix(c(Inf, Inf, Inf, -Inf, -Inf, -Inf), 3))
})

test_that("a negative count meets R's own allocation error before any draw", {
  cases <- list(
    list(matrix(1:6 / 2, 2), -1L, "negative length vectors are not allowed"),
    list(matrix(1:6 / 2, 2), NA_integer_, "negative length vectors are not allowed"),
    list(matrix(numeric(0), 2, 0), -3L, "the dims contain negative values"),
    list(matrix(numeric(0), 0, 0), -1L, "the dims contain negative values")
  )
  for (case in cases) {
    set.seed(9)
    before <- .Random.seed
    expect_error(call_routine("crossover", case[1:2]), case[[3]], fixed = TRUE)
    expect_identical(.Random.seed, before)
  }
})

test_that("parents without rows cannot breed offspring that have genes", {
  set.seed(11)
  before <- .Random.seed
  expect_native_error(
    call_routine("crossover", list(matrix(numeric(0), 0, 3), 2L)), "std::invalid_argument",
    "`parents` is 0 x 3: it has no rows to breed 2 offspring from."
  )
  expect_identical(.Random.seed, before)
})

test_that("offspring too large to keep in cache are blended alike", {
  # Several megabytes of offspring take a different store path, which blends
  # four columns at a time when the row count is even and one at a time for
  # the rest; an odd row count makes every other column start off a 16-byte
  # boundary. Drawing the 2n uniforms at once gives the same stream as
  # drawing them one by one.
  parents <- matrix(c(seq(-3, 3, length.out = 7 * 523 - 1), NA), 7)
  for (n in c(1025L, 1026L)) {
    set.seed(31)
    offspring <- call_routine("crossover", list(parents, n))
    after <- .Random.seed
    set.seed(31)
    u <- matrix(runif(2 * n), 2)
    expected <- (parents[floor(u[1, ] * 7) + 1, ] + parents[floor(u[2, ] * 7) + 1, ]) * 0.5
    expect_identical(offspring, expected, label = sprintf("%d offspring", n))
    expect_identical(after, .Random.seed)
  }
})
