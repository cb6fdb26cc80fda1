test_that("a run under Box-Muller resumes exactly, wherever it was split", {
  saved <- save_rng_state()
  withr::defer(restore_rng_state(saved))
  RNGkind(normal.kind = "Box-Muller")
  set.seed(12)
  whole <- velmo(run_fixture, 9, 24, progress = FALSE)
  for (split in c(5, 8, 11, 14, 17)) {
    set.seed(12)
    first <- velmo(run_fixture, 9, split, progress = FALSE)
    # A session whose own draws left a normal deviate kept inside R.
    RNGkind(normal.kind = "Box-Muller")
    rnorm(1)
    more <- velmo(run_fixture, resume = first, generations = 24 - split, progress = FALSE)
    expect_identical(run_outcome(more), run_outcome(whole), label = paste("split at", split))
  }
  # A monitor drawing normal deviates changes nothing either.
  set.seed(12)
  drawing <- velmo(run_fixture, 9, 24, progress = FALSE, monitor = function(state) rnorm(3))
  expect_identical(run_outcome(drawing), run_outcome(whole))
})

test_that("a function that resets R's generator at each call is warned about once", {
  box <- list(lower = c(0, 0), upper = c(1, 1), population_size = 8,
              generations = 4, progress = FALSE)
  resets <- function(x) {
    set.seed(1)
    sum(x) + stats::runif(1)
  }
  resets_rows <- function(x) {
    set.seed(1)
    rowSums(x) + stats::runif(nrow(x))
  }
  for (args in list(list(objective = resets), list(fitness = resets_rows))) {
    seen <- list()
    set.seed(3)
    withCallingHandlers(do.call(velmo, c(box, args)), warning = function(w) {
      seen[[length(seen) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
    expect_length(seen, 1L)
    expect_s3_class(seen[[1]], "velmo_warning")
  }
  # A function that draws without resetting, and one under
  # withr::with_seed(), which restores the generator, are not.
  draws <- function(x) sum(x) + stats::runif(1)
  restores <- function(x) withr::with_seed(1, sum(x) + stats::runif(1))
  for (objective in list(draws, restores)) {
    set.seed(3)
    expect_no_warning(do.call(velmo, c(box, objective = objective)))
  }
  # The check only reads the generator: the run is that of a run without it.
  set.seed(3)
  plain <- do.call(velmo, c(box, objective = function(x) sum(x^2)))
  set.seed(3)
  checked <- Velmo:::guard_generator(function(x) rowSums(x^2))
  guarded <- do.call(velmo, c(box, fitness = checked))
  expect_identical(run_outcome(guarded), run_outcome(plain))
})

test_that("the reset warning says what happened and the fix", {
  resets <- function(x) {
    set.seed(1)
    sum(x) + stats::runif(1)
  }
  set.seed(3)
  expect_snapshot({
    fit <- velmo(objective = resets, lower = c(0, 0), upper = c(1, 1),
                 population_size = 8, generations = 3, progress = FALSE)
  })
})
