test_that("with rescore = TRUE a user fitness sees the named population once per generation", {
  seen <- list()
  recorder <- function(population) {
    seen[[length(seen) + 1]] <<- population
    # Integer values are accepted and used as doubles.
    as.integer(round(squared_error(population)))
  }
  set.seed(3)
  fit <- velmo(run_fixture, 12, 5, fitness = recorder, elitism = 0,
               rescore = TRUE, progress = FALSE)
  expect_length(seen, 6L)
  for (population in seen) {
    expect_identical(dim(population), c(12L, 6L))
    expect_identical(colnames(population), rownames(run_fixture))
  }
  expect_identical(seen[[6]], fit$population)
  expect_identical(fit$fitness, as.double(round(squared_error(fit$population))))
  expect_identical(fit$settings$fitness, "user")
  expect_identical(fit$optimum, NA_real_)

  # The same objective as a user function is the same run as the built-in
  # one, given the same step: the adaptive step measures the built-in
  # squared error in one unit for all genes, a user's function gene by gene.
  for (sd in list(0.5, c(0.2, 0.4, 0.1, 0.3, 0.5, 0.6))) {
    set.seed(3)
    builtin <- velmo(run_fixture, 12, 5, mutation_sd = sd, progress = FALSE)
    set.seed(3)
    user <- velmo(run_fixture, 12, 5, fitness = squared_error, mutation_sd = sd,
                  optimum = builtin$optimum, progress = FALSE)
    same <- setdiff(names(builtin), c("settings", "call", "elapsed",
                                      "fingerprint", "checksum"))
    expect_identical(user[same], builtin[same])
  }
  # The units: each gene's standard deviation, or for the built-in squared
  # error their root mean square for every gene.
  spread <- apply(run_fixture, 1, stats::sd)
  set.seed(3)
  builtin <- velmo(run_fixture, 12, 5, progress = FALSE)
  expect_equal(builtin$search_state$search$units, rep(sqrt(mean(spread^2)), 6),
               tolerance = 1e-14)
  set.seed(3)
  user <- velmo(run_fixture, 12, 5, fitness = squared_error, progress = FALSE)
  expect_equal(user$search_state$search$units, spread, tolerance = 1e-14)
})

test_that("a bad fitness value or an error stops the run, naming the generation and keeping the run", {
  failing <- function(value) {
    calls <- 0
    function(population) {
      calls <<- calls + 1
      if (calls == 4) value(population) else squared_error(population)
    }
  }
  as_text <- function(p) as.character(squared_error(p))
  one_short <- function(p) squared_error(p)[-1]
  as_list <- function(p) as.list(squared_error(p))
  as_factor <- function(p) factor(squared_error(p))
  not_converged <- function(p) stop("the model did not converge")
  # Generation 3's scoring is the fitness function's fourth call.
  failing_in_3 <- function(value) {
    set.seed(4)
    velmo(run_fixture, 10, 6, fitness = failing(value), rescore = TRUE,
          progress = FALSE)
  }
  cases <- list(
    list(as_text, "velmo_error_fitness"),
    list(one_short, "velmo_error_fitness"),
    list(as_list, "velmo_error_fitness"),
    list(as_factor, "velmo_error_fitness"),
    list(not_converged, "simpleError")
  )
  set.seed(4)
  two <- velmo(run_fixture, 10, 2, fitness = squared_error, rescore = TRUE,
               progress = FALSE)
  for (case in cases) {
    condition <- expect_error(failing_in_3(case[[1]]), class = "velmo_error_run")
    expect_identical(conditionCall(condition)[[1]], as.name("velmo"))
    expect_identical(condition$generation, 3L)
    expect_s3_class(condition$parent, case[[2]])
    expect_identical(condition$run$stopped, "error")
    expect_identical(run_outcome(condition$run), run_outcome(two))
  }

  # A failing monitor keeps the generation it was shown.
  failing_monitor <- function() {
    set.seed(4)
    velmo(run_fixture, 10, 6, progress = FALSE, monitor = function(state) {
      if (state$generation == 2) stop("cannot draw the plot")
    })
  }
  condition <- expect_error(failing_monitor(), class = "velmo_error_run")
  expect_identical(condition$run$generations, 2L)
  # Each message names the stage and the generation, then what went wrong.
  expect_snapshot(error = TRUE, {
    failing_in_3(as_text)
    failing_in_3(one_short)
    failing_in_3(as_list)
    failing_in_3(as_factor)
    failing_in_3(not_converged)
    failing_monitor()
  })

  # Failing on the first population leaves nothing to keep.
  condition <- tryCatch(
    velmo(run_fixture, 10, 6, fitness = function(p) "a", progress = FALSE),
    velmo_error = identity
  )
  expect_match(conditionMessage(condition), "^Fitness evaluation failed in generation 0: ")
  expect_null(condition$run)
})

test_that("NA and NaN fitness values are never parents; too few comparable rows stop the run", {
  # Rows 1 to 3 are never better than NA, so with 3 parents out of 6 rows
  # and the other rows comparable, the run goes on.
  holes <- function(population) {
    f <- squared_error(population)
    f[1:3] <- c(NA, NaN, Inf)
    f
  }
  set.seed(5)
  fit <- velmo(run_fixture, 6, 4, num_parents = 3, fitness = holes,
               elitism = 1, rescore = TRUE, progress = FALSE)
  expect_identical(fit$generations, 4L)
  expect_true(all(is.finite(fit$history$best)))

  too_few <- function() {
    set.seed(5)
    velmo(run_fixture, 6, 4, num_parents = 4, fitness = holes, rescore = TRUE,
          progress = FALSE)
  }
  condition <- expect_error(too_few(), class = "velmo_error_run")
  expect_s3_class(condition$parent, "velmo_error_contract")
  expect_identical(condition$run$generations, 0L)
  expect_snapshot(error = TRUE, too_few())
})

test_that("each stopping rule ends the run at the generation it names", {
  best_after <- function(fit, g) fit$history$best_so_far[g + 1]
  set.seed(10)
  reference <- velmo(run_fixture, 10, 40, progress = FALSE)
  goal <- best_after(reference, 12)
  first_at_goal <- which(reference$history$best_so_far <= goal)[1] - 1L

  stop_at_7 <- function(state) state$generation < 7
  cases <- list(
    list(args = list(generations = Inf, target = goal),
         stopped = "target", generations = first_at_goal),
    list(args = list(generations = 40, monitor = stop_at_7),
         stopped = "monitor", generations = 7L),
    list(args = list(generations = 5), stopped = "generations",
         generations = 5L),
    list(args = list(generations = 0, target = .Machine$double.xmax), stopped = "target",
         generations = 0L)
  )
  for (case in cases) {
    set.seed(10)
    fit <- do.call(velmo, c(list(run_fixture, 10, progress = FALSE), case$args))
    expect_identical(fit$stopped, case$stopped)
    expect_identical(fit$generations, case$generations)
    expect_identical(fit$history, reference$history[seq_len(case$generations + 1), ])
  }

  # An open-ended run stopped by patience allocates its history as it goes.
  single <- matrix(c(1, -2, 3), ncol = 1)
  fit <- velmo(single, 4, generations = 1e9, mutation_rate = 0, patience = 3,
               progress = FALSE)
  expect_identical(c(fit$stopped, nrow(fit$history)), c("patience", "4"))
})

# Runs in a child: a run whose fitness takes a while, interrupted by a real
# SIGINT, then resumed to the length an uninterrupted run has.
interrupted_run <- function(reference) {
  library(Velmo)
  slow <- function(population) {
    Sys.sleep(0.02)
    evaluate_fitness(reference, population)
  }
  warned <- NULL
  set.seed(1)
  fit <- withCallingHandlers(
    velmo(reference, 10, 2000, fitness = slow, progress = FALSE,
          monitor = function(state) cat("generation", state$generation, "\n")),
    warning = function(w) {
      warned <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    }
  )
  total <- fit$generations + 5L
  resumed <- velmo(reference, resume = fit, generations = 5, fitness = slow,
                   progress = FALSE)
  set.seed(1)
  whole <- velmo(reference, 10, total, fitness = slow, progress = FALSE)
  fields <- c("best", "best_fitness", "history", "population", "fitness",
              "generations", "seed_end")
  list(stopped = fit$stopped, generations = fit$generations, warned = warned,
       same = identical(resumed[fields], whole[fields]))
}

test_that("Ctrl-C returns the run so far, which resumes as if uninterrupted", {
  skip_child_processes()
  child <- callr::r_bg(interrupted_run, args = list(reference = run_fixture),
                       libpath = .libPaths(), stdout = "|", stderr = "2>&1")
  on.exit(if (child$is_alive()) child$kill(), add = TRUE)
  seen <- wait_for_line(child, "generation 5 ")
  expect_true(any(grepl("generation 5 ", seen)), label = paste(seen, collapse = "\n"))
  child$interrupt()
  child$wait(60000)
  result <- child$get_result()
  expect_identical(result$stopped, "interrupt")
  expect_gte(result$generations, 5L)
  expect_lt(result$generations, 2000L)
  expect_match(result$warned, "^velmo\\(\\) was interrupted; returning the run up to generation [0-9]+")
  expect_true(result$same)
})
