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

test_that("bad arguments stop before any draw, naming the call and the argument", {
  # The messages themselves are in the snapshots of test-checks.R.
  df <- as.data.frame(op_reference)
  cases <- list(
    list(quote(initialize_population(df, 2)),
         "^`reference_data`"),
    list(quote(initialize_population(op_reference, -1)),
         "^`population_size`"),
    list(quote(initialize_population(op_reference, NA)),
         "^`population_size`"),
    list(quote(initialize_population(op_reference, 2.5)),
         "^`population_size`"),
    list(quote(initialize_population(op_reference, 3e9)),
         "^`population_size`"),
    list(quote(evaluate_fitness(op_reference, as.data.frame(op_population))),
         "^`population`"),
    list(quote(evaluate_fitness(c(1, 2, 3), op_population)),
         "^`reference_data`"),
    list(quote(selection(op_population, as.character(op_fitness), 2)),
         "^`fitness`"),
    list(quote(selection(op_population, op_fitness, -2)),
         "^`num_parents`"),
    list(quote(selection(matrix("a"), op_fitness, 1)),
         "^`population`"),
    list(quote(crossover(op_population, NaN)),
         "^`num_offspring`"),
    list(quote(crossover(as.vector(op_population), 2)),
         "^`parents`"),
    list(quote(mutation(op_population, NA)),
         "^`mutation_rate`"),
    list(quote(mutation(op_population, NaN)),
         "^`mutation_rate`"),
    list(quote(mutation(op_population, 10)),
         "^`mutation_rate`"),
    list(quote(mutation(op_population, c(0.1, 0.2))),
         "^`mutation_rate`"),
    list(quote(replacement(op_population, op_population, Inf)),
         "^`num_replaced`"),
    list(quote(replacement(op_population, df, 1)),
         "^`offspring`"),
    # Several bad arguments: the first one is reported, as the routines do.
    list(quote(replacement(df, "x", -1)),
         "^`population`")
  )
  for (case in cases) {
    set.seed(5)
    before <- .Random.seed
    condition <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(condition, "velmo_error_argument")
    expect_match(conditionMessage(condition), case[[2]])
    expect_identical(conditionCall(condition), case[[1]])
    expect_identical(.Random.seed, before)
  }
})

test_that("populations and reference data must agree gene for gene", {
  # The messages themselves are in the snapshots of test-checks.R and
  # test-operator_checks.R.
  renamed <- op_population
  colnames(renamed)[2] <- "gX"
  reordered <- op_population[, c(2, 1, 3)]
  cases <- list(
    list(quote(evaluate_fitness(op_reference, cbind(id = 1:4, op_population))),
         "^`population`"),
    list(quote(evaluate_fitness(op_reference, op_population[, 1:2])),
         "^`population`"),
    list(quote(evaluate_fitness(op_reference, renamed)),
         "^The column names of `population`"),
    list(quote(evaluate_fitness(op_reference, reordered)),
         "^The column names of `population`"),
    list(quote(replacement(op_population, op_population[, 1:2], 1)),
         "^`offspring`"),
    list(quote(replacement(op_population, renamed, 1)),
         "^The column names of `offspring`"),
    list(quote(selection(op_population, op_fitness[1:2], 1)),
         "^`fitness`"),
    list(quote(selection(op_population, 1:1e9, 1)),
         "^`fitness`")
  )
  for (case in cases) {
    condition <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(condition, "velmo_error")
    expect_match(conditionMessage(condition), case[[2]])
    expect_identical(conditionCall(condition), case[[1]])
  }
  # Names on one side only, or the same names, are fine.
  expect_identical(evaluate_fitness(op_reference, unname(op_population)),
                   evaluate_fitness(op_reference, op_population))
  expect_identical(evaluate_fitness(unname(op_reference), op_population),
                   evaluate_fitness(op_reference, op_population))
})

test_that("what the native code would refuse is refused first, as the package's own error", {
  # The messages, the routines' own words, are in the snapshots of
  # test-operator_checks.R.
  cases <- list(
    list(quote(selection(op_population, c(NA, 1, NaN, Inf), 2)), "^`num_parents` is 2"),
    list(quote(replacement(op_population, op_population[1, , drop = FALSE], 2)),
         "^`offspring` is 1 x 3")
  )
  for (case in cases) {
    condition <- tryCatch(eval(case[[1]]), error = identity)
    expect_identical(class(condition), c("velmo_error_contract", "velmo_error",
                                         "error", "condition"))
    expect_match(conditionMessage(condition), case[[2]])
    expect_identical(conditionCall(condition), case[[1]])
  }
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
