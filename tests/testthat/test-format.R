test_that("fitness figures carry 7 significant digits, trailing zeros included", {
  cases <- list(
    list(1, "1.000000"),
    list(-2.5, "-2.500000"),
    list(123.4567891, "123.4568"),
    list(1234567.891, "1,234,568"),
    list(1234.5, "1,234.500"),
    # Rounded first, so a figure that rounds up to the next power of ten
    # keeps 7 digits rather than 8.
    list(9.99999996, "10.00000"),
    list(0.000099999999, "0.0001000000"),
    list(999999999999999, "1.000000e+15"),
    # Scientific below 1e-4 and from 1e15 on.
    list(0.0001, "0.0001000000"),
    list(1e-5, "1.000000e-05"),
    list(1e15, "1.000000e+15"),
    list(0, "0"),
    list(NA_real_, "NA"),
    list(NaN, "NaN"),
    list(-Inf, "-Inf")
  )
  for (case in cases) {
    expect_identical(format_fitness(case[[1]]), case[[2]],
                     label = format(case[[1]], digits = 15))
  }
  # Vectorised, names dropped.
  expect_identical(format_fitness(c(a = 1, b = 2)), c("1.000000", "2.000000"))
})

test_that("a gap shows as many decimals as the fitness beside it", {
  cases <- list(
    list(0.001234, 40.5325, "0.00123"),
    list(1234.5, 98765.43, "1,234.50"),
    list(0.25, 9.99999996, "0.25000"),
    # Where the reference is scientific, unknown or zero, so is the gap.
    list(0.5, 1e-5, "0.5000000"),
    list(0.5, 0, "0.5000000"),
    list(0.5, NA, "0.5000000"),
    list(Inf, 3, "Inf")
  )
  for (case in cases) {
    expect_identical(format_gap(case[[1]], case[[2]]), case[[3]],
                     label = paste(case[[1]], "beside", case[[2]]))
  }
  # The gap lines up with the best fitness it is measured from.
  best <- format_fitness(40.5337)
  gap <- format_gap(40.5337 - 40.5325, 40.5337)
  expect_identical(nchar(sub("^.*\\.", "", gap)), nchar(sub("^.*\\.", "", best)))
})

test_that("percentages, seconds and counts read as a person writes them", {
  expect_identical(format_relative_gap(c(0.000123456, 0.5, 2)),
                   c("0.0123%", "50.0%", "200%"))
  seconds <- function(x, units = "secs") format_seconds(as.difftime(x, units = units))
  expect_identical(seconds(0.0123), "12.3 ms")
  expect_identical(seconds(0.9996), "999.6 ms")
  expect_identical(seconds(1), "1.00 s")
  # Other units are converted, not shown as they come.
  expect_identical(seconds(2, "mins"), "120.00 s")
  expect_identical(format_seconds(0.5), "500.0 ms")
  expect_identical(plural(1, "run"), "1 run")
  expect_identical(plural(0, "run"), "0 runs")
  expect_identical(plural(1e5, "generation"), "100000 generations")
  expect_identical(format_count(Inf), "Inf")
  expect_identical(format_count(123456789), "123456789")
  expect_identical(capitalise(c("velmo", "", "Run")), c("Velmo", "", "Run"))
})
