test_that("bad values are described the way a user would recognise them", {
  cases <- list(
    list(NULL, "NULL"),
    list(NA, "NA"),
    list(NA_integer_, "NA"),
    list(NA_real_, "NA"),
    list(NaN, "NaN"),
    list(-1, "-1"),
    list(2.5, "2.5"),
    list(1e10, "1e+10"),
    list(-Inf, "-Inf"),
    list(TRUE, "TRUE"),
    list("a", "the string \"a\""),
    list(c(1, 2), "a double vector of length 2"),
    list(integer(0), "an integer vector of length 0"),
    list(matrix(1), "a double matrix"),
    list(matrix("x"), "a character matrix"),
    list(data.frame(a = 1), "a data frame"),
    list(list(1), "an object of class <list>"),
    list(mean, "a function")
  )
  for (case in cases) {
    expect_identical(describe_value(case[[1]]), case[[2]])
  }
})

test_that("counts are whole, non-negative, finite and fit a C int", {
  for (ok in list(0, 0L, 3, 7L, .Machine$integer.max, 2^31 - 1)) {
    expect_silent(check_count(ok, "n"))
  }
  expect_silent(check_count(1, "n", min = 1))

  generic <- "`n` must be a single non-negative whole number, not %s."
  cases <- list(
    list(-1, "-1"),
    list(-0.5, "-0.5"),
    list(0.5, "0.5"),
    list(2 + 1e-9, "2.000000001"),
    list(NA, "NA"),
    list(NA_integer_, "NA"),
    list(NaN, "NaN"),
    list(Inf, "Inf"),
    list(-Inf, "-Inf"),
    list(TRUE, "TRUE"),
    list("3", "the string \"3\""),
    list(c(1, 2), "a double vector of length 2"),
    list(numeric(0), "a double vector of length 0"),
    list(matrix(3), "a double matrix"),
    list(NULL, "NULL")
  )
  for (case in cases) {
    expect_error(check_count(case[[1]], "n"), sprintf(generic, case[[2]]),
                 fixed = TRUE)
  }
  expect_error(check_count(2^31, "n"),
               "`n` must be a whole number no larger than 2147483647, not 2147483648.",
               fixed = TRUE)
  expect_error(check_count(0, "n", min = 1),
               "`n` must be a single positive whole number, not 0.", fixed = TRUE)
})

test_that("rates are single numbers between 0 and 1, both ends included", {
  for (ok in list(0, 1, 0L, 1L, 0.5, 1e-300)) {
    expect_silent(check_rate(ok, "r"))
  }
  for (bad in list(NA, NA_real_, NaN, -1e-12, 1 + 1e-12, Inf, "0.5",
                   c(0.1, 0.2), NULL, TRUE)) {
    expect_error(check_rate(bad, "r"),
                 "`r` must be a single number between 0 and 1, not ",
                 fixed = TRUE)
  }
})

test_that("matrices must be numeric or logical, with a hint for data frames", {
  for (ok in list(matrix(1.5), matrix(1:6, 2), matrix(TRUE, 2, 2),
                  matrix(numeric(0), 0, 0), matrix(NA, 1, 1))) {
    expect_silent(check_numeric_matrix(ok, "m"))
  }
  cases <- list(
    list(data.frame(a = 1:2),
         "`m` must be a numeric matrix, not a data frame. Convert it with `as.matrix()`."),
    list(1:4, "`m` must be a numeric matrix, not an integer vector of length 4."),
    list(matrix("a"), "`m` must be a numeric matrix, not a character matrix."),
    list(matrix(1i), "`m` must be a numeric matrix, not a complex matrix."),
    list(list(1), "`m` must be a numeric matrix, not an object of class <list>."),
    list(NULL, "`m` must be a numeric matrix, not NULL.")
  )
  for (case in cases) {
    expect_error(check_numeric_matrix(case[[1]], "m"), case[[2]], fixed = TRUE)
  }
})

test_that("vectors and flags refuse what cannot stand for them", {
  expect_silent(check_numeric_vector(c(1, NA, Inf), "v"))
  expect_silent(check_numeric_vector(1:3, "v"))
  expect_error(check_numeric_vector(c("1", "2"), "v"),
               "`v` must be a numeric vector, not a character vector of length 2.",
               fixed = TRUE)
  expect_error(check_numeric_vector(TRUE, "v"),
               "`v` must be a numeric vector, not TRUE.", fixed = TRUE)

  expect_silent(check_flag(TRUE, "f"))
  expect_silent(check_flag(FALSE, "f"))
  for (bad in list(NA, 1, "TRUE", c(TRUE, FALSE), NULL)) {
    expect_error(check_flag(bad, "f"), "`f` must be `TRUE` or `FALSE`, not ",
                 fixed = TRUE)
  }
})

test_that("classed numbers from a fitness function and a zero step get messages that say what was given", {
  cases <- list(
    list(function(p) as.difftime(rowSums(p), units = "secs"),
         "`fitness` returned an object of class <difftime> (of length 6); it must return a plain numeric vector with one value per individual (6). Return the numbers themselves, e.g. with as.numeric()."),
    list(function(p) as.Date(rowSums(p), origin = "2000-01-01"),
         "`fitness` returned an object of class <Date> (of length 6); it must return a plain numeric vector with one value per individual (6). Return the numbers themselves, e.g. with as.numeric().")
  )
  for (case in cases) {
    set.seed(1)
    error <- expect_error(velmo(run_fixture, 6, 2, fitness = case[[1]], progress = FALSE))
    expect_identical(conditionMessage(error),
                     paste0("Fitness evaluation failed in generation 0: ", case[[2]]))
  }
  error <- expect_error(velmo(run_fixture, 6, 2, mutation_sd = c(1, 1, 0, 1, 1, 1),
                              progress = FALSE))
  expect_identical(conditionMessage(error),
                   "`mutation_sd` must hold a positive finite step for every gene, but its value 3 (gene 3) is 0.")
})
