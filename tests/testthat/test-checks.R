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
  expect_error_table(called = NULL, alist(
    check_count(-1, "n"),
    check_count(-0.5, "n"),
    check_count(0.5, "n"),
    check_count(2 + 1e-9, "n"),
    check_count(NA, "n"),
    check_count(NA_integer_, "n"),
    check_count(NaN, "n"),
    check_count(Inf, "n"),
    check_count(-Inf, "n"),
    check_count(TRUE, "n"),
    check_count("3", "n"),
    check_count(c(1, 2), "n"),
    check_count(numeric(0), "n"),
    check_count(matrix(3), "n"),
    check_count(NULL, "n"),
    check_count(2^31, "n"),
    check_count(0, "n", min = 1)
  ))
})

test_that("rates are single numbers between 0 and 1, both ends included", {
  for (ok in list(0, 1, 0L, 1L, 0.5, 1e-300)) {
    expect_silent(check_rate(ok, "r"))
  }
  expect_error_table(called = NULL, alist(
    check_rate(NA, "r"),
    check_rate(NA_real_, "r"),
    check_rate(NaN, "r"),
    check_rate(-1e-12, "r"),
    check_rate(1 + 1e-12, "r"),
    check_rate(Inf, "r"),
    check_rate("0.5", "r"),
    check_rate(c(0.1, 0.2), "r"),
    check_rate(NULL, "r"),
    check_rate(TRUE, "r")
  ))
})

test_that("matrices must be numeric or logical, with a hint for data frames", {
  for (ok in list(matrix(1.5), matrix(1:6, 2), matrix(TRUE, 2, 2),
                  matrix(numeric(0), 0, 0), matrix(NA, 1, 1))) {
    expect_silent(check_numeric_matrix(ok, "m"))
  }
  expect_error_table(called = NULL, alist(
    check_numeric_matrix(data.frame(a = 1:2), "m"),
    check_numeric_matrix(1:4, "m"),
    check_numeric_matrix(matrix("a"), "m"),
    check_numeric_matrix(matrix(1i), "m"),
    check_numeric_matrix(list(1), "m"),
    check_numeric_matrix(NULL, "m")
  ))
})

test_that("vectors and flags refuse what cannot stand for them", {
  expect_silent(check_numeric_vector(c(1, NA, Inf), "v"))
  expect_silent(check_numeric_vector(1:3, "v"))
  expect_silent(check_flag(TRUE, "f"))
  expect_silent(check_flag(FALSE, "f"))
  expect_error_table(called = NULL, alist(
    check_numeric_vector(c("1", "2"), "v"),
    check_numeric_vector(TRUE, "v"),
    check_flag(NA, "f"),
    check_flag(1, "f"),
    check_flag("TRUE", "f"),
    check_flag(c(TRUE, FALSE), "f"),
    check_flag(NULL, "f")
  ))
})

test_that("the operators' bad arguments stop before any draw, naming the call and the argument", {
  df <- as.data.frame(op_reference)
  renamed <- op_population
  colnames(renamed)[2] <- "gX"
  reordered <- op_population[, c(2, 1, 3)]
  expect_error_table(alist(
    initialize_population(df, 2),
    initialize_population(op_reference, -1),
    initialize_population(op_reference, NA),
    initialize_population(op_reference, 2.5),
    initialize_population(op_reference, 3e9),
    evaluate_fitness(op_reference, as.data.frame(op_population)),
    evaluate_fitness(c(1, 2, 3), op_population),
    selection(op_population, as.character(op_fitness), 2),
    selection(op_population, op_fitness, -2),
    selection(matrix("a"), op_fitness, 1),
    crossover(op_population, NaN),
    crossover(as.vector(op_population), 2),
    mutation(op_population, NA),
    mutation(op_population, NaN),
    mutation(op_population, 10),
    mutation(op_population, c(0.1, 0.2)),
    replacement(op_population, op_population, Inf),
    replacement(op_population, df, 1),
    # Several bad arguments: the first one is reported, as the routines do.
    replacement(df, "x", -1)
  ))
  # Populations and reference data agree gene for gene.
  expect_error_table(alist(
    evaluate_fitness(op_reference, cbind(id = 1:4, op_population)),
    evaluate_fitness(op_reference, op_population[, 1:2]),
    evaluate_fitness(op_reference, renamed),
    evaluate_fitness(op_reference, reordered),
    replacement(op_population, op_population[, 1:2], 1),
    replacement(op_population, renamed, 1)
  ))
  # Names on one side only, or the same names, are fine.
  expect_identical(evaluate_fitness(op_reference, unname(op_population)),
                   evaluate_fitness(op_reference, op_population))
  expect_identical(evaluate_fitness(unname(op_reference), op_population),
                   evaluate_fitness(op_reference, op_population))
})

test_that("reference data for a user's fitness may miss values but not be infinite or all missing", {
  # Read from the data's extremes: an infinite value is one, data with only
  # missing values has none.
  f <- function(population) rowSums(population^2)
  with_na <- run_reference
  with_na[2, 3] <- NA
  expect_s3_class(velmo_called_with(reference_data = with_na, fitness = f), "velmo")
  only_na <- run_reference
  only_na[] <- NA
  inf_and_na <- only_na
  inf_and_na[1, 1] <- Inf
  minus_inf <- with_na
  minus_inf[3, 2] <- -Inf
  expect_error_table(called = "velmo", class = "velmo_error", alist(
    velmo_called_with(reference_data = only_na, fitness = f),
    velmo_called_with(reference_data = inf_and_na, fitness = f),
    velmo_called_with(reference_data = minus_inf, fitness = f)
  ))
})

test_that("velmo()'s arguments get the shared checks' messages", {
  with_na <- run_reference
  with_na[2, 3] <- NA
  with_inf <- run_reference
  with_inf[c(1, 4)] <- c(Inf, -Inf)
  # NaN alone, which min() and max() give back as they give NA.
  with_nan <- run_reference
  with_nan[3, 1] <- NaN
  expect_error_table(called = "velmo", alist(
    velmo_called_with(reference_data = as.data.frame(run_reference)),
    velmo_called_with(reference_data = run_reference[0, ]),
    velmo_called_with(reference_data = run_reference[, 0]),
    velmo_called_with(reference_data = with_na),
    velmo_called_with(reference_data = with_inf),
    velmo_called_with(reference_data = with_nan),
    velmo_called_with(population_size = 0),
    velmo_called_with(population_size = "10"),
    velmo_called_with(population_size = factor("3")),
    velmo_called_with(generations = -1),
    velmo_called_with(num_parents = 0),
    velmo_called_with(num_parents = 11),
    velmo_called_with(num_offspring = 1.5),
    velmo_called_with(num_offspring = 3, num_replaced = 5),
    velmo_called_with(num_replaced = 11),
    velmo_called_with(mutation_rate = NA),
    velmo_called_with(mutation_rate = -0.1),
    velmo_called_with(progress = NA),
    velmo_called_with(progress = "yes"),
    velmo_called_with(monitor = "print"),
    velmo_called_with(fitness = "sum"),
    velmo_called_with(elitism = -1),
    velmo_called_with(elitism = 11),
    velmo_called_with(initial_population = matrix(0, 3, 4)),
    velmo_called_with(initial_population = matrix(NA, 3, 5)),
    velmo_called_with(checkpoint_every = 0)
  ))
})
