test_that("data whose squared errors underflow is refused before any draw, like data that overflows", {
  set.seed(1)
  before <- .Random.seed
  for (scale in c(1e-200, 1e-160, 4.9e-324)) {
    tiny <- run_fixture * scale
    error <- expect_error(velmo(tiny, 6, 2, progress = FALSE), class = "velmo_error")
    expect_match(conditionMessage(error),
                 "^`reference_data` holds no value larger than .* the squared error underflows")
    expect_identical(.Random.seed, before)
  }
  error <- expect_error(velmo(run_fixture * 1e-200, 6, 2, progress = FALSE,
                              initial_population = matrix(1e-200, 6, 6)))
  expect_match(conditionMessage(error), "^`reference_data` and `initial_population` hold")
  # Small but normal squares, all-zero data and tiny data under a fitness of
  # your own are fine.
  expect_s3_class(velmo(run_fixture * 1e-150, 6, 1, progress = FALSE), "velmo")
  expect_s3_class(velmo(run_fixture * 0, 6, 1, progress = FALSE), "velmo")
  expect_s3_class(velmo(run_fixture * 1e-200, 6, 1, fitness = rowSums, progress = FALSE),
                  "velmo")
  # Tiny data against a first population of ordinary values does not underflow.
  expect_s3_class(velmo(run_fixture * 1e-200, 6, 1, progress = FALSE,
                        initial_population = matrix(1, 6, 6)), "velmo")
})
