seeds <- c(1L, 42L, 2024L)

# More rows than columns and the other way round, so that a column-by-column
# visit would draw for the wrong cells; NA, NaN and Inf genes stay what they are.
tall <- matrix(c(0.5, -1, NA, 2, 1e300, 3, NaN, Inf, -0.25, 4, -Inf, 0), 4)
wide <- matrix(seq(-1, 1, length.out = 10), 2)
named <- matrix(1:6 / 8, 3, dimnames = list(c("a", "b", "c"), c("x", "y")))
attr(named, "origin") <- "crossover"

shapes <- list(
  tall = tall, wide = wide, named = named,
  "one cell" = matrix(7),
  "no rows" = matrix(numeric(0), 0, 3),
  "no columns" = matrix(numeric(0), 3, 0),
  "no cells" = matrix(numeric(0), 0, 0)
)
rates <- c(0.3, 0.8, 0, 1, 2, -0.5, NaN, NA, Inf, -Inf)

test_that("mutation matches the transcription, draws included", {
  for (name in names(shapes)) {
    for (rate in rates) {
      for (seed in seeds) {
        native <- with_seed_state(seed, call_routine("mutation", list(shapes[[name]], rate)))
        expected <- with_seed_state(seed, ref_mutation(shapes[[name]], rate))
        expect_identical(native, expected,
                         label = sprintf("%s, rate %s, seed %d", name, rate, seed))
      }
    }
  }
})

test_that("rates outside (0, 1) mutate all cells or none but always draw", {
  # Consumed draws are the stream's next values, so the state after a call
  # equals the state after drawing them in R.
  x <- named
  for (rate in c(0, -0.5, NaN, -Inf)) {
    set.seed(7)
    result <- call_routine("mutation", list(x, rate))
    after <- .Random.seed
    set.seed(7)
    runif(6)
    expect_identical(result, x)
    expect_identical(after, .Random.seed)
  }
  for (rate in c(1, 2, Inf)) {
    set.seed(7)
    result <- call_routine("mutation", list(x, rate))
    after <- .Random.seed
    set.seed(7)
    z <- numeric(6)
    for (k in 1:6) {
      runif(1)
      z[k] <- rnorm(1, 0, 0.1)
    }
    expect_identical(result, x + matrix(z, 3, byrow = TRUE))
    expect_identical(after, .Random.seed)
  }
})

test_that("a cell whose uniform equals the rate is left alone", {
  set.seed(17)
  u <- runif(1)
  above <- u + u * .Machine$double.eps
  x <- matrix(c(1, 2, 3, 4), 1)
  for (rate in c(u, above)) {
    native <- with_seed_state(17, call_routine("mutation", list(x, rate)))
    expected <- with_seed_state(17, ref_mutation(x, rate))
    expect_identical(native, expected)
  }
  expect_identical(with_seed_state(17, call_routine("mutation", list(x, u)))$value[1], 1)
  expect_false(identical(
    with_seed_state(17, call_routine("mutation", list(x, above)))$value[1], 1
  ))
})

test_that("the result is a new matrix with every attribute; the input is untouched", {
  # A new result's cells must stand out from whatever else the call
  # allocates, hence a large input; handing the input back would add none.
  large <- matrix(seq(-1, 1, length.out = 6e4), 3e4, 2)
  for (rate in c(0, 1)) {
    before <- deep_copy(named)
    set.seed(23)
    result <- call_routine("mutation", list(named, rate))
    expect_identical(attributes(result), attributes(named))
    expect_identical(named, before)
    expect_gt(cells_added_by(call_routine("mutation", list(large, rate))), length(large) / 2)
  }
})

test_that("a matrix beyond the cache mutates alike at a low rate and a high one", {
  # Half a megabyte or more at a rate below 0.05 is copied first and then
  # only its mutated cells are touched; every other shape and rate is copied
  # and mutated cell by cell. Both must make the same draws.
  x <- matrix(seq(-1, 1, length.out = 8 * 8200), 8)
  for (rate in c(0.01, 0.3, -1)) {
    native <- with_seed_state(3, call_routine("mutation", list(x, rate)))
    expected <- with_seed_state(3, ref_mutation(x, rate))
    expect_identical(native, expected, label = sprintf("rate %s", rate))
  }
})
