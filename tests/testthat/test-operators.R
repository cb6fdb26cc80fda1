op_reference <- matrix(c(1, 5, 2, 8, 3, 1, 4, 6, 0, 2, 7, 3), nrow = 3,
                       dimnames = list(paste0("g", 1:3), paste0("s", 1:4)))
op_population <- matrix(c(1, 2, 3, 4, 5, 6, 7, 8, 9, 2, 4, 6), nrow = 4,
                        dimnames = list(paste0("i", 1:4), paste0("g", 1:3)))
op_fitness <- c(3, 1, 2, 5)

test_that("each exported operator returns what its native routine returns, draw for draw", {
  cases <- list(
    list(initialize_population, "initialize_population",
         list(op_reference, 5)),
    list(initialize_population, "initialize_population",
         list(op_reference, 0L)),
    list(initialize_population, "initialize_population",
         list(matrix(1:6, 2), 3L)),
    list(evaluate_fitness, "evaluate_fitness",
         list(op_reference, op_population)),
    list(evaluate_fitness, "evaluate_fitness",
         list(op_reference, matrix(c(TRUE, FALSE), 2, 3))),
    list(selection, "selection", list(op_population, op_fitness, 3)),
    list(selection, "selection", list(op_population, 4:1, 0)),
    list(crossover, "crossover", list(op_population, 6)),
    list(crossover, "crossover", list(matrix(1:4, 2), 3L)),
    list(mutation, "mutation", list(op_population, 0.5)),
    list(mutation, "mutation", list(op_population, 1L)),
    list(mutation, "mutation", list(op_population, 0)),
    list(replacement, "replacement",
         list(op_population, op_population[2:1, ] + 10, 2)),
    list(replacement, "replacement",
         list(op_population, matrix(0L, 1, 3), 1L))
  )
  for (case in cases) {
    exported <- with_seed_state(11, do.call(case[[1]], case[[3]]))
    native <- with_seed_state(11, call_routine(case[[2]], case[[3]]))
    expect_identical(exported, native)
  }
})

test_that("bad arguments stop before any draw, naming the argument and what it must be", {
  df <- as.data.frame(op_reference)
  cases <- list(
    list(quote(initialize_population(df, 2)),
         "`reference_data` must be a numeric matrix, not a data frame. Convert it with `as.matrix()`."),
    list(quote(initialize_population(op_reference, -1)),
         "`population_size` must be a single non-negative whole number, not -1."),
    list(quote(initialize_population(op_reference, NA)),
         "`population_size` must be a single non-negative whole number, not NA."),
    list(quote(initialize_population(op_reference, 2.5)),
         "`population_size` must be a single non-negative whole number, not 2.5."),
    list(quote(initialize_population(op_reference, 3e9)),
         "`population_size` must be a whole number no larger than 2147483647, not 3e+09."),
    list(quote(evaluate_fitness(op_reference, as.data.frame(op_population))),
         "`population` must be a numeric matrix, not a data frame. Convert it with `as.matrix()`."),
    list(quote(evaluate_fitness(c(1, 2, 3), op_population)),
         "`reference_data` must be a numeric matrix, not a double vector of length 3."),
    list(quote(selection(op_population, as.character(op_fitness), 2)),
         "`fitness` must be a numeric vector, not a character vector of length 4."),
    list(quote(selection(op_population, op_fitness, -2)),
         "`num_parents` must be a single non-negative whole number, not -2."),
    list(quote(selection(matrix("a"), op_fitness, 1)),
         "`population` must be a numeric matrix, not a character matrix."),
    list(quote(crossover(op_population, NaN)),
         "`num_offspring` must be a single non-negative whole number, not NaN."),
    list(quote(crossover(as.vector(op_population), 2)),
         "`parents` must be a numeric matrix, not a double vector of length 12."),
    list(quote(mutation(op_population, NA)),
         "`mutation_rate` must be a single number between 0 and 1, not NA."),
    list(quote(mutation(op_population, NaN)),
         "`mutation_rate` must be a single number between 0 and 1, not NaN."),
    list(quote(mutation(op_population, 10)),
         "`mutation_rate` must be a single number between 0 and 1, not 10."),
    list(quote(mutation(op_population, c(0.1, 0.2))),
         "`mutation_rate` must be a single number between 0 and 1, not a double vector of length 2."),
    list(quote(replacement(op_population, op_population, Inf)),
         "`num_replaced` must be a single non-negative whole number, not Inf."),
    list(quote(replacement(op_population, df, 1)),
         "`offspring` must be a numeric matrix, not a data frame. Convert it with `as.matrix()`."),
    # Several bad arguments: the first one is reported, as the routines do.
    list(quote(replacement(df, "x", -1)),
         "`population` must be a numeric matrix, not a data frame. Convert it with `as.matrix()`.")
  )
  for (case in cases) {
    set.seed(5)
    before <- .Random.seed
    condition <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(condition, "simpleError")
    expect_identical(conditionMessage(condition), case[[2]])
    expect_null(conditionCall(condition))
    expect_identical(.Random.seed, before)
  }
})

test_that("populations and reference data must agree gene for gene", {
  renamed <- op_population
  colnames(renamed)[2] <- "gX"
  reordered <- op_population[, c(2, 1, 3)]
  cases <- list(
    list(quote(evaluate_fitness(op_reference, cbind(id = 1:4, op_population))),
         "`population` must have one column per gene of `reference_data` (3), not 4."),
    list(quote(evaluate_fitness(op_reference, op_population[, 1:2])),
         "`population` must have one column per gene of `reference_data` (3), not 2."),
    list(quote(evaluate_fitness(op_reference, renamed)),
         "The column names of `population` must be the gene names of `reference_data`, in the same order: column 2 is \"gX\" where \"g2\" is expected. Reorder the columns (e.g. `population[, rownames(reference_data)]`) or drop their names."),
    list(quote(evaluate_fitness(op_reference, reordered)),
         "The column names of `population` must be the gene names of `reference_data`, in the same order: column 1 is \"g2\" where \"g1\" is expected. Reorder the columns (e.g. `population[, rownames(reference_data)]`) or drop their names."),
    list(quote(replacement(op_population, op_population[, 1:2], 1)),
         "`offspring` must have one column per gene of `population` (3), not 2."),
    list(quote(replacement(op_population, renamed, 1)),
         "The column names of `offspring` must be the gene names of `population`, in the same order: column 2 is \"gX\" where \"g2\" is expected. Reorder the columns (e.g. `offspring[, colnames(population)]`) or drop their names."),
    list(quote(selection(op_population, op_fitness[1:2], 1)),
         "`fitness` must have one value per row of `population` (4), not 2."),
    list(quote(selection(op_population, 1:1e9, 1)),
         "`fitness` must have one value per row of `population` (4), not 1000000000.")
  )
  for (case in cases) {
    condition <- tryCatch(eval(case[[1]]), error = identity)
    expect_identical(conditionMessage(condition), case[[2]])
  }
  # Names on one side only, or the same names, are fine.
  expect_identical(evaluate_fitness(op_reference, unname(op_population)),
                   evaluate_fitness(op_reference, op_population))
  expect_identical(evaluate_fitness(unname(op_reference), op_population),
                   evaluate_fitness(op_reference, op_population))
})

test_that("shape errors that the native code reports are passed on unchanged", {
  expect_native_error(selection(op_population, c(NA, 1, NaN, Inf), 2),
                      "std::invalid_argument")
  expect_native_error(replacement(op_population, op_population[1, , drop = FALSE], 2),
                      "std::invalid_argument")
})

# Runs in a child whose vector heap is capped just above what it holds: the
# integer reference data converts, the population does not fit as doubles.
failing_conversions <- function() {
  library(Velmo)
  reference <- matrix(1L, 1000, 1000)
  population <- matrix(1L, 2e4, 1000)
  used <- function() sum(gc()[, 2])
  before <- used()
  mem.maxVSize(ceiling(before + 120))
  messages <- replicate(10, tryCatch({
    evaluate_fitness(reference, population)
    "no error"
  }, error = conditionMessage))
  list(grown = used() - before, messages = unique(messages))
}

test_that("calls that fail converting their arguments keep no memory", {
  skip_child_processes()
  result <- callr::r(failing_conversions, libpath = .libPaths())
  expect_match(result$messages, "vector memory (exhausted|limit)")
  # Ten calls each converting 8 MB of reference data before failing.
  expect_lt(result$grown, 4)
})
