test_that("Ctrl-C at any instant returns a consistent run that resumes exactly", {
  skip_child_processes()
  trials <- rep(c("tiny", "small"), 3)
  delays <- withr::with_seed(21, runif(length(trials), 0, 0.25))
  found <- run_interrupt_trials(trials, delays)
  expect_length(found, length(trials))
  tally <- tally_trials(found)
  for (k in seq_len(nrow(tally))) {
    label <- sprintf("trial %d (%s, %.3f s)", k, trials[k], delays[k])
    expect_false(tally$escaped_later[k], label = label)
    expect_true(tally$returned_ok[k] || tally$escaped_before_first[k], label = label)
    expect_true(tally$checkpoint_ok[k], label = label)
    expect_false(tally$leftovers[k], label = label)
  }
})

test_that("-Inf is a fitness like any other and never meets the default target", {
  some_minus_inf <- function(population) {
    value <- rowSums(population^2)
    value[value == min(value)] <- -Inf
    value
  }
  set.seed(2)
  fit <- velmo(run_fixture, 8, 6, fitness = some_minus_inf, progress = FALSE)
  expect_identical(fit$stopped, "generations")
  expect_identical(fit$generations, 6L)
  expect_identical(fit$best_fitness, -Inf)
  expect_identical(fit$best_generation, 0L)
  set.seed(2)
  expect_identical(velmo(run_fixture, 8, 6, fitness = some_minus_inf, target = -Inf,
                         progress = FALSE)$stopped, "generations")
  # A finite target is met by -Inf at once.
  set.seed(2)
  expect_identical(velmo(run_fixture, 8, 6, fitness = some_minus_inf, target = 0,
                         progress = FALSE)$generations, 0L)
})

# Runs in a child: a SIGINT arrives in the middle of recording generation
# 3, while the median of its fitness is taken, busy as a large population
# would keep it. Returns the run velmo() returned and whether it resumes to
# the uninterrupted run.
interrupted_commit <- function(reference) {
  library(Velmo)
  median <- get("fitness_median", envir = asNamespace("Velmo"))
  calls <- 0
  utils::assignInNamespace("fitness_median", function(x) {
    calls <<- calls + 1
    if (calls == 4) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      start <- proc.time()[[3]]
      while (proc.time()[[3]] - start < 0.2) NULL
    }
    median(x)
  }, "Velmo")
  set.seed(8)
  fit <- tryCatch(suppressWarnings(velmo(reference, 8, 20, progress = FALSE)),
                  interrupt = function(e) NULL)
  utils::assignInNamespace("fitness_median", median, "Velmo")
  fields <- c("best", "best_fitness", "best_generation", "history", "population",
              "fitness", "generations", "seed_end")
  set.seed(8)
  whole <- velmo(reference, 8, 6, progress = FALSE)
  more <- tryCatch(velmo(reference, resume = fit, generations = 3, progress = FALSE),
                   error = function(e) NULL)
  list(fit = fit, same = !is.null(more) && identical(more[fields], whole[fields]))
}

test_that("Ctrl-C while a generation is recorded returns it whole", {
  skip_child_processes()
  result <- callr::r(interrupted_commit, args = list(run_fixture), libpath = .libPaths())
  fit <- result$fit
  expect_s3_class(fit, "velmo")
  expect_identical(fit$stopped, "interrupt")
  expect_identical(fit$generations, 3L)
  expect_identical(nrow(fit$history), 4L)
  expect_identical(fit$history$generation, 0:3)
  expect_true(result$same)
})

test_that("a failure is reported by the stage the run was in, monitor or not", {
  # The progress bar's update comes after the generation is recorded and
  # after any monitor: a failure there belongs to neither the fitness nor
  # the monitor.
  trace("show_progress", where = asNamespace("Velmo"), print = FALSE,
        tracer = quote(if (identical(done, 2L)) stop("cannot redraw")))
  withr::defer(untrace("show_progress", where = asNamespace("Velmo")))
  withr::local_options(cli.progress_show_after = Inf)
  quiet <- function(state) NULL
  plotting <- function(state) if (state$generation == 1) stop("no plot")
  redrawn <- function(monitor) {
    set.seed(3)
    velmo(run_fixture, 10, 6, progress = TRUE, monitor = monitor)
  }
  cases <- list(
    list(monitor = NULL, kept = 2L, parent = "cannot redraw"),
    list(monitor = quiet, kept = 2L, parent = "cannot redraw"),
    list(monitor = plotting, kept = 1L, parent = "no plot")
  )
  for (case in cases) {
    error <- expect_error(redrawn(case$monitor), class = "velmo_error_run")
    expect_identical(conditionCall(error)[[1]], as.name("velmo"))
    expect_identical(conditionMessage(error$parent), case$parent)
    expect_identical(error$run$generations, case$kept)
  }
  # The stage that failed, in the message's words.
  expect_snapshot(error = TRUE, {
    redrawn(NULL)
    redrawn(quiet)
    redrawn(plotting)
  })
})
