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

# A result R counts as shared is copied whole on its first write, as
# elitism's write into the population would be each generation.
test_that("each routine's result is the caller's alone, written in place", {
  skip_if_not(capabilities("profmem"), "R was built without memory profiling")
  cases <- c(
    lapply(routines, function(r) list(name = r$name, args = r$args)),
    # No rows replaced: the population comes back as a copy.
    list(copy = list(name = routines$replacement$name,
                     args = list(fixture_population, fixture_offspring, 0L)))
  )
  withr::local_seed(3)
  for (label in names(cases)) {
    result <- call_routine(cases[[label]]$name, cases[[label]]$args)
    tracemem(result)
    copies <- capture.output(result[1] <- -1)
    untracemem(result)
    expect_identical(copies, character(0), label = label)
  }
})
