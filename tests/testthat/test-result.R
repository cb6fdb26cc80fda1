test_that("calls made with do.call() print in a few lines", {
  fit <- do.call(velmo, list(run_fixture, 6, 1, progress = FALSE,
                             monitor = function(state) NULL))
  expect_identical(
    deparse(fit$call),
    c("velmo(reference_data = `<double matrix 6 x 8>`, population_size = 6, ",
      "    generations = 1, progress = FALSE, monitor = `<function>`)")
  )
})
