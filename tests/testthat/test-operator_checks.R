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

test_that("values beyond what the squared error and crossover can add are refused", {
  huge <- run_reference
  huge[1, 1] <- 1e155
  sum_of_squares <- function(population) rowSums(population^2)
  expect_error_table(called = "velmo", alist(
    velmo_called_with(reference_data = huge),
    velmo_called_with(reference_data = huge * 1e153, fitness = sum_of_squares)
  ))
})

test_that("fitness needs one value per row of the population", {
  expect_error_table(alist(
    selection(op_population, op_fitness[1:2], 1),
    selection(op_population, 1:1e9, 1)
  ), "velmo_error_contract")
})

test_that("the operators' contracts are checked before their routines, in the routines' words", {
  expect_error_table(lapply(contract_cases, `[[`, 1L), "velmo_error_contract")
  for (case in contract_cases) {
    condition <- tryCatch(eval(case[[1]]), error = identity)
    # The package's own error, none of the routine's classes.
    expect_identical(class(condition), c("velmo_error_contract", "velmo_error",
                                         "error", "condition"))
    native <- tryCatch(call_routine(case[[2]], case[[3]]), error = identity)
    expect_s3_class(native, "std::invalid_argument")
    expect_identical(conditionMessage(condition), conditionMessage(native))
  }
  # Just within each contract, the wrappers and their routines agree.
  expect_identical(selection(op_population, c(NA, 1, NaN, 4), 2),
                   call_routine("selection", list(op_population, c(NA, 1, NaN, 4), 2L)))
  expect_identical(dim(crossover(op_population[0, ], 0)), c(0L, 3L))
  expect_identical(dim(initialize_population(op_reference[, 0], 0)), c(0L, 3L))
})

test_that("selection() and each generation of a run share the check of parents below Inf", {
  set.seed(1)
  error <- expect_error(
    velmo(run_reference, 6, 2, num_parents = 3, progress = FALSE,
          fitness = function(p) c(1, 2, rep(Inf, nrow(p) - 2))),
    class = "velmo_error_run"
  )
  expect_s3_class(error$parent, "velmo_error_contract")
  expect_error_table(alist(
    check_eligible_parents(c(1, NA, Inf, NaN), 2, generation = 4L),
    check_eligible_parents(c(1, NA, Inf, NaN), 2)
  ), "velmo_error_contract", called = NULL)
})
