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
