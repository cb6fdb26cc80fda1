test_that("the step units are the box's widths or each gene's spread", {
  data <- rbind(c(1, 2, 3, 4), c(10, 20, 30, 40), c(5, 5, 5, 5))
  units <- gene_units(data, NULL, NULL)
  expect_equal(units[1:2], c(sd(1:4), sd(c(10, 20, 30, 40))))
  # A gene without spread takes the pooled spread of the others.
  expect_equal(units[3], sqrt(mean(units[1:2]^2)))
  expect_identical(gene_units(matrix(0, 2, 3), NULL, NULL), c(1, 1))
  expect_identical(gene_units(NULL, c(0, -1, 2), c(1, 1, 2)), c(1, 2, 2))
  # Missing values (a user's fitness may know them) are left out.
  expect_equal(gene_units(rbind(c(1, NA, 3)), NULL, NULL), sd(c(1, 3)))
})

test_that("sigma grows while offspring succeed and shrinks when they do not", {
  search <- new_search(c(1, 1), 2)
  expect_true(search$encoded)
  up <- adapt_sigma(search, new = c(1, 2, 3, 9), mark = rep(5, 4))
  down <- adapt_sigma(search, new = c(6, 7, 8, 9), mark = rep(5, 4))
  expect_gt(up$sigma, search$sigma)
  expect_lt(down$sigma, search$sigma)
  # At the target share sigma stays.
  target <- search_defaults$success_target
  n <- round(1 / target)
  even <- adapt_sigma(search, new = c(1, rep(9, n - 1)), mark = rep(5, n))
  expect_equal(even$sigma, search$sigma)
  # Each offspring is judged against the better of its own two parents,
  # whose rows crossover is about to draw.
  expect_identical(parent_mark(c(1, 4, 9), rbind(c(2, 3), c(3, 3), c(1, 2))),
                   c(4, 9, 1))
  parents <- matrix(as.double(1:12), 4)
  set.seed(3)
  before <- .Random.seed
  pairs <- crossover_pairs(6L, 4L)
  expect_identical(.Random.seed, before)
  offspring <- call_routine("crossover", list(parents, 6L))
  expect_identical(offspring, (parents[pairs[, 1], ] + parents[pairs[, 2], ]) * 0.5)
  # Steps never exceed half the units, whatever sigma.
  search$sigma <- 1e6
  expect_identical(step_sd(search), c(0.5, 0.5))
  expect_identical(encoding_of(search)$sigma, 1e6 * 0.5 / 1e6)

  many <- new_search(rep(2, 100), 100)
  expect_false(many$encoded)
  expect_identical(adapt_factor(many, TRUE)$sigma, 0.1)
  expect_equal(adapt_factor(many, FALSE)$sigma, 0.1 / 1.2)
})

test_that("the parents' covariance gives the axes; a stalled or tiny search restarts", {
  set.seed(2)
  parents <- matrix(rnorm(200), 100) %*% rbind(c(3, 0), c(2.9, 0.1))
  search <- learn_spread(new_search(c(10, 10), 2), parents)
  cov_parents <- cov(parents)
  expect_equal(search$covariance, cov_parents)
  expect_equal(search$axes %*% t(search$axes), cov_parents)
  expect_equal(search$spread, sqrt(diag(cov_parents)))

  expect_false(should_restart(search, 2, 100))
  search$sigma <- 1e-20
  expect_true(should_restart(search, 2, 100))
  # A best that stops improving stalls after the window; one that still
  # improves, by however little, does not, whatever the size of the values.
  window <- stall_window(2)
  creeping <- new_search(c(1, 1), 2)
  halving <- creeping
  stuck <- creeping
  for (i in 0:window) {
    creeping <- track_stall(creeping, 1e9 - i * 1e-6, 2)
    halving <- track_stall(halving, 2^-i, 2)
    stuck <- track_stall(stuck, 5, 2)
    if (i < window) expect_false(should_restart(stuck, 2, 100))
  }
  expect_true(should_restart(stuck, 2, 100))
  expect_false(should_restart(creeping, 2, 100))
  expect_false(should_restart(halving, 2, 100))

  # Steps far below their start that find nothing better: frozen.
  frozen <- new_search(c(1, 1), 2)
  frozen$spread <- c(1e-9, 1e-9)
  for (i in 0:9) frozen <- track_stall(frozen, 1, 2)
  expect_false(should_restart(frozen, 2, 100))
  frozen <- track_stall(frozen, 1, 2)
  expect_true(should_restart(frozen, 2, 100))
})
