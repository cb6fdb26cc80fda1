test_that("a population that cannot change warns once", {
  warnings <- function(...) {
    seen <- character()
    set.seed(3)
    fit <- withCallingHandlers(velmo(run_fixture, ..., progress = FALSE),
                               warning = function(w) {
                                 seen <<- c(seen, conditionMessage(w))
                                 invokeRestart("muffleWarning")
                               })
    list(fit = fit, seen = seen)
  }
  frozen <- warnings(population_size = 4, generations = 5, num_parents = 2, elitism = 4)
  expect_length(frozen$seen, 1L)
  set.seed(3)
  expect_warning(velmo(run_fixture, 4, 5, num_parents = 2, elitism = 4,
                       progress = FALSE), class = "velmo_warning")
  expect_snapshot(invisible(velmo_called_with(population_size = 4, generations = 5,
                                              num_parents = 2, elitism = 4)))
  set.seed(3)
  start <- velmo(run_fixture, 4, 0, num_parents = 2, elitism = 4, progress = FALSE)
  expect_identical(sort(frozen$fit$fitness), sort(start$fitness))
  expect_length(warnings(population_size = 1, generations = 3)$seen, 1L)
  expect_length(warnings(population_size = 4, generations = 3, num_parents = 2,
                         elitism = 3)$seen, 0L)
  expect_length(warnings(population_size = 1, generations = 0)$seen, 0L)
})

test_that("velmo()'s own checks say what was given and what was expected", {
  expect_error_table(called = "velmo", alist(
    velmo_called_with(generations = Inf),
    velmo_called_with(patience = 0),
    velmo_called_with(patience = 2.5),
    velmo_called_with(patience = NA),
    velmo_called_with(mutation_sd = 0),
    velmo_called_with(mutation_sd = c(1, 2)),
    velmo_called_with(mutation_sd = Inf),
    velmo_called_with(mutation_sd = "auto"),
    velmo(run_fixture, 6, 2, mutation_sd = c(1, 1, 0, 1, 1, 1), progress = FALSE),
    velmo_called_with(target = NA),
    velmo_called_with(target = Inf),
    velmo_called_with(optimum = "0"),
    velmo_called_with(initial_population = matrix(0, 0, 5))
  ))
})

test_that("the box, the budget and the target say what was given and what was expected", {
  rows <- function(population) rowSums(population^2)
  one <- function(x) sum(x^2)
  expect_error_table(called = "velmo", alist(
    velmo(fitness = rows, lower = c(0, 0)),
    velmo(fitness = rows, lower = c(0, 2), upper = c(1, 1)),
    velmo(fitness = rows, lower = c(0, NA), upper = c(1, 1)),
    velmo(fitness = rows, lower = c(0, 0, 0), upper = c(1, 1)),
    velmo(fitness = rows, lower = c(x = 0, y = 0), upper = c(y = 1, x = 1)),
    velmo(objective = one, lower = 0, upper = 1, length = 3, max_evaluations = 0),
    velmo(objective = one, lower = 0, upper = 1, length = 3, maximise = TRUE,
          target = -Inf),
    velmo(fitness = rows, lower = c(0, 0, 0), upper = c(1, 1, 1),
          initial_population = matrix(c(0.5, 0.5, 2), 1))
  ))
})

