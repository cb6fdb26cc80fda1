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


test_that("every argument of every type gives Velmo's errors and no other warnings", {
  methods::setClass("VelmoFuzzThing", representation(x = "numeric"),
                    where = environment())
  values <- list(
    a_function = function(x) 1, an_environment = new.env(),
    an_s4_object = methods::new("VelmoFuzzThing", x = 1), a_list = list(1, 2),
    a_string = "a", a_number_string = "12", na = NA, na_real = NA_real_,
    na_string = NA_character_, complex = 1i, raw = as.raw(1),
    data_frame = data.frame(a = 1), factor = factor("a"), negative = -1,
    huge = 1e10, largest_int = .Machine$integer.max, vector = 1:3,
    matrix = matrix(1:4, 2), inf = Inf, nan = NaN, half = 0.5, zero = 0,
    true = TRUE, empty = numeric(0), date = as.Date("2020-01-01"),
    formula = y ~ x, symbol = quote(x)
  )
  base <- list(objective = function(x) sum(x^2), lower = c(0, 0),
               upper = c(1, 1), generations = 2, progress = FALSE,
               population_size = 8,
               monitor = function(state) state$generation < 2)
  arguments <- setdiff(names(formals(velmo)), "...")
  # Strings given as `checkpoint` are paths: written here, not in the tests.
  withr::local_dir(withr::local_tempdir())
  leaks <- character()
  for (arg in arguments) {
    for (kind in names(values)) {
      args <- base
      args[arg] <- list(values[[kind]])
      if (arg == "fitness") args$objective <- NULL
      outcome <- withCallingHandlers(
        tryCatch({
          set.seed(1)
          do.call(velmo, args, quote = TRUE)
          "a run"
        }, velmo_error = function(e) "velmo_error",
        error = function(e) paste("a base error:", conditionMessage(e))),
        warning = function(w) {
          if (!inherits(w, "velmo_warning")) {
            leaks <<- c(leaks, sprintf("%s = %s warns: %s", arg, kind,
                                       conditionMessage(w)))
          }
          invokeRestart("muffleWarning")
        })
      if (startsWith(outcome, "a base error")) {
        leaks <- c(leaks, sprintf("%s = %s: %s", arg, kind, outcome))
      }
    }
  }
  expect_identical(leaks, character())
})

test_that("the number of parameters is said once, and a named single bound works", {
  one <- function(x) sum(x^2)
  expect_snapshot(error = TRUE, {
    velmo(objective = one, lower = c(-1, 1), upper = 2, length = 3)
    velmo(objective = one, lower = -1, upper = 1, length = 3,
          population_size = .Machine$integer.max)
    velmo(objective = one, lower = -1, upper = 1, length = 3,
          num_offspring = 1e9)
  })
  set.seed(2)
  fit <- velmo(objective = one, lower = -1, upper = c(a = 1), length = 3,
               population_size = 6, generations = 1, progress = FALSE)
  expect_identical(unname(fit$settings$upper), c(1, 1, 1))
  expect_null(names(fit$best))
  expect_error(velmo(objective = one, lower = c(0, 0), upper = c(1, 1),
                     length = 3), class = "velmo_error_argument")
  overflow <- tryCatch(
    velmo(objective = one, lower = -1, upper = 1, length = 3,
          population_size = .Machine$integer.max),
    condition = identity)
  expect_s3_class(overflow, "velmo_error_argument")
})

test_that("`on_error` takes \"stop\" or \"worst\" for an objective", {
  one <- function(x) sum(x^2)
  expect_snapshot(error = TRUE, {
    velmo(objective = one, lower = 0, upper = 1, length = 2, on_error = "skip")
    velmo(fitness = rowSums, lower = 0, upper = 1, length = 2, on_error = "worst")
  })
})

test_that("a generation with too few rankable rows is reported in the user's sign", {
  expect_snapshot(error = TRUE, {
    Velmo:::check_feasible_generation(c(Inf, Inf, 1), 2, 3)
    Velmo:::check_feasible_generation(c(Inf, Inf, 1), 2, 3, maximise = TRUE)
  })
  condition <- tryCatch(
    velmo(objective = function(x) -Inf, lower = 0, upper = 1, length = 2,
          maximise = TRUE, population_size = 6, progress = FALSE),
    velmo_error_run = identity)
  expect_match(conditionMessage(condition), "above -Inf", fixed = TRUE)
})

test_that("`schedule = \"steady\"` is refused where it cannot run, before any draw", {
  one <- function(x) sum(x^2)
  set.seed(1)
  bred <- velmo(objective = one, lower = 0, upper = 1, length = 2,
                population_size = 6, generations = 1, progress = FALSE)
  set.seed(1)
  steady <- velmo(objective = one, lower = 0, upper = 1, length = 2,
                  population_size = 6, generations = 1, progress = FALSE,
                  schedule = "steady")
  path <- withr::local_tempfile(fileext = ".rds")
  cases <- alist(
    velmo(objective = one, lower = 0, upper = 1, length = 2, schedule = "async"),
    velmo(objective = one, lower = 0, upper = 1, length = 2, schedule = NA),
    velmo(run_fixture, schedule = "steady"),
    velmo(objective = one, lower = 0, upper = 1, length = 2, schedule = "steady",
          restarts = TRUE),
    velmo(objective = one, lower = 0, upper = 1, length = 2, schedule = "steady",
          rescore = TRUE),
    velmo(objective = one, lower = 0, upper = 1, length = 2, schedule = "steady",
          checkpoint = path),
    velmo(objective = one, resume = bred, schedule = "steady"),
    velmo(objective = one, resume = steady),
    velmo(objective = one, lower = 0, upper = 1, length = 2, schedule = "steady",
          cluster = "future")
  )
  if (!requireNamespace("future", quietly = TRUE)) cases <- cases[-length(cases)]
  expect_error_table(cases, class = "velmo_error", called = "velmo")
  expect_error(velmo(objective = one, resume = steady), class = "velmo_error_resume")
  skip_if_not_installed("future")
  expect_error(velmo(objective = one, lower = 0, upper = 1, length = 2,
                     schedule = "steady", cluster = "future"),
               class = "velmo_cluster_kind_error")
})
