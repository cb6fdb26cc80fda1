# What a run's fingerprint holds decides which resumes are refused: every
# value the function's results depend on, and nothing else.

# An objective whose environment `env` holds what `setup` puts there (the
# values it sees in "the first session"), a run of it, and whether the run
# resumes after `change` has acted on `env` (between "sessions").
resumes_after <- function(setup, objective, change, resume_check = "all") {
  env <- new.env(parent = globalenv())
  setup(env)
  environment(objective) <- env
  set.seed(7)
  run <- velmo(lower = -1, upper = 1, length = 3, population_size = 6,
               generations = 2, objective = objective, progress = FALSE)
  change(env)
  set.seed(8)
  tryCatch({
    velmo(resume = run, generations = 1, objective = objective,
          progress = FALSE, resume_check = resume_check)
  }, velmo_error_resume = function(e) e)
}

test_that("what does not change the results never refuses a resume", {
  cases <- list(
    "helpers kept in a list, byte-compiled once called" = list(
      function(env) env$helpers <- list(square = function(x) x^2),
      function(x) sum(helpers$square(x)),
      function(env) env$helpers$square <- compiler::cmpfun(env$helpers$square)),
    "a column named in with() like an unrelated variable" = list(
      function(env) env$a <- 1,
      function(x) with(list(a = x[1], b = x[2]), a^2 + b^2),
      function(env) env$a <- 2),
    # (codetools itself reads no formula; kept for the walk that strips them.)
    "a formula variable named like an unrelated variable" = list(
      function(env) env$u <- "first",
      function(x) {
        d <- data.frame(y = x, u = seq_along(x))
        sum(stats::residuals(stats::lm(y ~ u, d))^2)
      },
      function(env) env$u <- "second"),
    "a subset() condition naming a column" = list(
      function(env) env$v <- 0,
      function(x) sum(subset(data.frame(v = x), v > 0)$v),
      function(env) env$v <- 10),
    # The run itself moved these on: resumed in the same session.
    "a count of calls kept with <<-" = list(
      function(env) env$calls <- 0,
      function(x) {
        calls <<- calls + 1
        sum(x^2)
      },
      function(env) NULL),
    "results cached with <<-" = list(
      function(env) env$seen <- list(),
      function(x) {
        key <- paste(x, collapse = " ")
        if (is.null(seen[[key]])) seen[[key]] <<- sum(x^2)
        seen[[key]]
      },
      function(env) NULL),
    "results cached in an environment" = list(
      function(env) env$cache <- new.env(),
      function(x) {
        key <- paste(x, collapse = " ")
        if (!exists(key, envir = cache)) assign(key, sum(x^2), envir = cache)
        get(key, envir = cache)
      },
      function(env) NULL),
    # The model's formula keeps the environment it was fitted in, which
    # holds other variables too.
    "a model that carries the environment it was fitted in" = list(
      function(env) {
        env$stamp <- 1
        env$model <- local(stats::glm(z ~ w, family = stats::poisson(),
                                      data = data.frame(z = c(1, 3, 2, 5), w = 1:4)),
                           envir = env)
      },
      function(x) sum((stats::predict(model, data.frame(w = x), type = "response") - 2)^2),
      function(env) env$stamp <- 2),
    "integers that become the same doubles" = list(
      function(env) env$weights <- 1:3,
      function(x) sum(weights * x^2),
      function(env) env$weights <- c(1, 2, 3))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    result <- resumes_after(case[[1]], case[[2]], case[[3]])
    expect_s3_class(result, "velmo")
    expect_identical(result$generations, 3L, label = name)
  }
})

test_that("what changes the results refuses a resume, naming the variable", {
  helper <- function(x) sum(x^2)
  other <- function(x) sum(abs(x))
  cases <- list(
    list(function(x) do.call("helper", list(x)), "helper"),
    list(function(x) get("helper")(x), "helper"),
    list(function(x) base::do.call(what = "helper", list(x)), "helper"),
    list(function(x) sum(x^2) * scale, "scale")
  )
  for (case in cases) {
    result <- resumes_after(
      function(env) {
        env$helper <- helper
        env$scale <- 1
      },
      case[[1]],
      function(env) {
        env$helper <- other
        env$scale <- 2
      }
    )
    expect_s3_class(result, "velmo_error_resume")
    # The user's own objective, not the wrapper that scores the population.
    expect_match(conditionMessage(result), "^`objective` depends on")
    expect_match(conditionMessage(result), sprintf("`%s`", case[[2]]), fixed = TRUE)
  }
  # match.fun() looks a name up from the objective's caller: a global.
  objective <- at_top_level(helper = helper, function(x) match.fun("helper")(x))
  set.seed(7)
  run <- velmo(lower = -1, upper = 1, length = 3, population_size = 6,
               generations = 2, objective = objective, progress = FALSE)
  assign("helper", other, envir = globalenv())
  refused <- tryCatch(velmo(resume = run, generations = 1, progress = FALSE,
                            objective = objective),
                      velmo_error_resume = identity)
  expect_match(conditionMessage(refused), "`helper`", fixed = TRUE)
})

test_that("resume_check = \"data\" continues knowingly and the run records it", {
  result <- resumes_after(function(env) env$scale <- 1,
                          function(x) sum(x^2) * scale,
                          function(env) env$scale <- 2, resume_check = "data")
  expect_identical(result$generations, 3L)
  expect_match(result$fingerprint$resumed_with,
               "after generation 2 .*`scale`")
  expect_identical(state_checksum(result), result$checksum)
  expect_error(velmo(lower = -1, upper = 1, length = 2, objective = sum,
                     resume_check = "none", progress = FALSE),
               class = "velmo_error_argument")
})

test_that("a changed objective is reported as a change of `objective`", {
  set.seed(7)
  run <- velmo(lower = -1, upper = 1, length = 3, population_size = 6,
               generations = 2, objective = function(x) sum(x^2),
               progress = FALSE)
  refused <- tryCatch(velmo(resume = run, generations = 1, progress = FALSE,
                            objective = function(x) sum(x^4)),
                      velmo_error_resume = identity)
  expect_match(conditionMessage(refused), "^`objective` is not the function")
})

test_that("arguments passed on to the function are fingerprinted by value", {
  f <- function(x, scale) sum(x^2) * scale
  base <- run_fingerprint(NULL, f, dots = list(scale = 1L))
  same <- run_fingerprint(NULL, f, dots = list(scale = 1))
  other <- run_fingerprint(NULL, f, dots = list(scale = 2))
  expect_identical(base, same)
  expect_match(fingerprint_changes(base, other, "objective")$fun,
               "^The arguments passed on to `objective`.*`scale` differs")
})

test_that("reference data are fingerprinted by value, whatever the storage", {
  x <- matrix(as.double(1:60), 6, dimnames = list(letters[1:6], NULL))
  whole <- digest_matrix(x)
  storage.mode(x) <- "integer"
  expect_identical(digest_matrix(x), whole)
  x[6, 10] <- 0L
  expect_false(identical(digest_matrix(x), whole))
  expect_false(identical(digest_matrix(matrix(1:60, 10)), whole))
})

# Runs in a child whose temporary directory is taken away mid-run (removed,
# then replaced by a file so that nothing can be created there, as on a full
# disk): the run and its checkpoint must not depend on it.
run_without_tempdir <- function(reference, checkpoint) {
  library(Velmo)
  set.seed(3)
  monitor <- function(s) {
    if (s$generation == 3) {
      unlink(tempdir(), recursive = TRUE)
      writeLines("not a directory", tempdir())
    }
    TRUE
  }
  run <- tryCatch(
    velmo(reference, population_size = 10, generations = 6, monitor = monitor,
          checkpoint = checkpoint, checkpoint_every = 2, progress = FALSE),
    error = function(e) e)
  list(run = run, checkpoint = readRDS(checkpoint))
}

test_that("a run does not depend on R's temporary directory", {
  skip_child_processes()
  checkpoint <- withr::local_tempfile(fileext = ".rds")
  there <- callr::r(run_without_tempdir, args = list(run_fixture, checkpoint),
                    libpath = .libPaths())
  expect_s3_class(there$run, "velmo")
  expect_identical(there$run$generations, 6L)
  expect_identical(there$checkpoint$generations, 6L)
  set.seed(3)
  here <- velmo(run_fixture, population_size = 10, generations = 6,
                progress = FALSE)
  expect_identical(there$run$population, here$population)
  expect_identical(there$run$checksum, state_checksum(there$run))
})
