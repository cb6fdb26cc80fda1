# The printed output is kept in _snaps/print.md. When a change to the
# methods or to velmo()'s runs changes it on purpose, review the new output
# that a run of the suite reports and accept it with
# testthat::snapshot_accept("print"), or delete that file and run the suite
# again. Like the other tests that depend on this project's own set-up, the
# snapshots are skipped inside R CMD check unless NOT_CRAN is "true".
snapshots_everywhere <- !on_cran_check()

scrub_elapsed <- function(lines) {
  sub("^(Elapsed:? +).*$", "\\1<time>", lines)
}

printed_lines <- function(x) {
  c(capture.output(print(x)), capture.output(print(summary(x))))
}

test_that("print() and summary() show a run in a few lines whose figures agree", {
  fit <- shown_fit(generations = 5)
  shown <- capture.output(value <- withVisible(print(fit)))
  expect_identical(value$value, fit)
  expect_false(value$visible)
  s <- summary(fit)
  shown <- capture.output(value <- withVisible(print(s)))
  expect_identical(value$value, s)
  expect_false(value$visible)

  expect_snapshot({
    fit
    summary(fit)
  }, transform = scrub_elapsed,
                  cran = snapshots_everywhere)
})

test_that("summary() measures the gap to the exact optimum", {
  fit <- shown_fit(generations = 5)
  s <- summary(fit)
  expect_s3_class(s, "summary.velmo")
  # The squared error at the row means of shown_reference, by hand: the
  # squared deviations of its genes sum to 0.26, 0.7075, 3.45, 19.4075 and
  # 16.7075.
  expect_identical(s$optimum, 40.5325)
  expect_identical(s$best_fitness, fit$best_fitness)
  expect_identical(s$fitness, "built-in")
  expect_false(s$cluster)

  # Gaps in a table of runs with a known best fitness and optimum. Only a
  # positive optimum gives a relative gap.
  cases <- list(
    list(best = 50, optimum = 40, gap = 10, relative = 0.25),
    list(best = 40, optimum = 40, gap = 0, relative = 0),
    list(best = 39, optimum = 40, gap = -1, relative = -0.025),
    list(best = 3, optimum = 0, gap = 3, relative = NA_real_),
    list(best = 5, optimum = -2, gap = 7, relative = NA_real_),
    list(best = Inf, optimum = 40, gap = Inf, relative = NA_real_),
    list(best = NaN, optimum = 40, gap = NaN, relative = NA_real_),
    list(best = 45, optimum = NA_real_, gap = NA_real_, relative = NA_real_)
  )
  for (case in cases) {
    run <- with_fields(fit, best_fitness = case$best, optimum = case$optimum)
    s <- summary(run)
    label <- sprintf("best %s, optimum %s", case$best, case$optimum)
    expect_identical(s$optimum, case$optimum, label = label)
    expect_identical(s$gap, case$gap, label = label)
    expect_equal(s$relative_gap, case$relative, tolerance = 1e-15, label = label)
  }
  # A result of 0.1.0 has no optimum.
  old <- fit
  old$optimum <- NULL
  expect_identical(summary(old)$optimum, NA_real_)
  expect_identical(summary(old)$gap, NA_real_)

  # The final population's figures and the time per generation.
  run <- with_fields(fit, fitness = c(5, 1, 9, 2), generations = 4L,
                     elapsed = as.difftime(0.1, units = "mins"))
  s <- summary(run)
  expect_identical(s$final_fitness, c(min = 1, median = 3.5, mean = 4.25, max = 9))
  expect_equal(s$per_generation, 1.5, tolerance = 1e-15)
  expect_identical(summary(with_fields(run, generations = 0L))$per_generation, NA_real_)
})

test_that("print() and summary() say why a run ended", {
  stopped <- shown_fit(generations = 50, patience = 2, mutation_rate = 0)
  expect_identical(stopped$stopped, "patience")
  expect_snapshot({
    stopped
    summary(stopped)
  }, transform = scrub_elapsed,
                  cran = snapshots_everywhere)

  fit <- shown_fit(generations = 5)
  reasons <- c("generations", "target", "monitor", "interrupt", "error",
               "checkpoint")
  expect_snapshot({
    for (reason in reasons) {
      run <- with_fields(fit, stopped = reason, settings = list(target = 50))
      print(run)
      writeLines(grep("^Generations:", capture.output(summary(run)),
                      value = TRUE))
    }
  }, transform = scrub_elapsed,
                  cran = snapshots_everywhere)
})

test_that("summary() shows the settings of the current driver and still reads older runs", {
  fit <- shown_fit(generations = 5)
  current <- with_fields(
    fit, stopped = "target", cluster = TRUE,
    settings = list(generations = Inf, target = 50, elitism = 2,
                    mutation_sd = c(0.05, 0.2, 0.125, 0.3, 0.1),
                    fitness = "built-in")
  )
  expect_snapshot(summary(current), transform = scrub_elapsed,
                  cran = snapshots_everywhere)
  one_step <- with_fields(fit, settings = list(mutation_sd = 0.25,
                                               elitism = 1))
  expect_match(printed_lines(one_step),
               sprintf("^Mutation: +rate %s, step sd 0.25$", fit$settings$mutation_rate),
               all = FALSE)
  expect_match(printed_lines(one_step),
               "^Elitism: +the best individual kept each generation$",
               all = FALSE)
})

test_that("a run with a fitness of its own says nothing about an optimum it does not know", {
  fit <- shown_fit(generations = 5)
  unknown <- with_fields(fit, optimum = NA_real_,
                         settings = list(fitness = "user"))
  s <- summary(unknown)
  expect_identical(s$fitness, "user")
  expect_identical(s$gap, NA_real_)
  expect_identical(s$relative_gap, NA_real_)
  expect_snapshot({
    unknown
    summary(unknown)
  }, transform = scrub_elapsed,
                  cran = snapshots_everywhere)
  expect_false(any(grepl("optimum", printed_lines(unknown))))

  given <- with_fields(unknown, optimum = 45)
  expect_snapshot(summary(given), transform = scrub_elapsed,
                  cran = snapshots_everywhere)
})

test_that("summaries show no NaN or infinite percentages", {
  fit <- shown_fit(generations = 5)
  cases <- list(
    list(best = 0, optimum = 0),
    list(best = 2.5, optimum = 0),
    list(best = Inf, optimum = 40),
    list(best = NaN, optimum = 40),
    list(best = 45, optimum = -Inf),
    list(best = 45, optimum = -3)
  )
  for (case in cases) {
    run <- with_fields(fit, best_fitness = case$best, optimum = case$optimum)
    shown <- printed_lines(run)
    expect_false(any(grepl("(NaN|Inf|NA)%", shown)), info = case$best)
    expect_false(any(grepl("above the optimum", shown) &
                       grepl("^Best fitness (NaN|Inf)", shown)))
    s <- summary(run)
    expect_true(is.na(s$relative_gap) || is.finite(s$relative_gap))
  }
  exact <- with_fields(fit, best_fitness = 0, optimum = 0)
  expect_match(printed_lines(exact),
               "^Best fitness 0 \\(generation [0-9]+\\), at the optimum$",
               all = FALSE)
  below <- with_fields(fit, best_fitness = 40, optimum = 41,
                       settings = list(fitness = "user"))
  expect_match(printed_lines(below), "2\\.44% below the optimum$", all = FALSE)
  expect_match(printed_lines(below), "^Below optimum: +1\\.00000 \\(2\\.44%\\)$",
               all = FALSE)
})

test_that("summary() copes with runs of one individual, one gene and no generation", {
  none <- summary(shown_fit(generations = 0))
  expect_identical(none$per_generation, NA_real_)

  # Samples that all agree: the optimum is 0 and there is no relative gap.
  same <- matrix(c(1, 2, 3), nrow = 3, ncol = 4)
  set.seed(1)
  exact <- velmo(same, 4, 2, num_parents = 2, progress = FALSE)
  expect_identical(summary(exact)$optimum, 0)
  expect_identical(summary(exact)$relative_gap, NA_real_)

  set.seed(1)
  expect_warning(
    single <- velmo(matrix(3, 1, 1), population_size = 1, generations = 1,
                    num_parents = 1, progress = FALSE),
    "the population can never change"
  )
  expect_snapshot({
    summary(shown_fit(generations = 0))
    exact
    single
    summary(single)
  }, transform = scrub_elapsed,
                  cran = snapshots_everywhere)
})

test_that("no printed line ends in a space", {
  fit <- shown_fit(generations = 5)
  runs <- list(
    fit,
    shown_fit(generations = 0),
    with_fields(fit, optimum = NA_real_, settings = list(fitness = "user")),
    with_fields(fit, stopped = "target", settings = list(target = 50))
  )
  for (run in runs) {
    expect_false(any(grepl(" $", printed_lines(run))))
  }
})

# What a plot drew, read back from the device's display list: the lines and
# points (y values and styles), the horizontal lines, the texts and the
# plotting region.

test_that("print and summary say the last population's size after restarts", {
  rastrigin <- function(x) 10 * ncol(x) + rowSums(x^2 - 10 * cos(2 * pi * x))
  run <- function(generations) {
    set.seed(10)
    velmo(fitness = rastrigin, lower = -5.12, upper = 5.12, length = 2,
          population_size = 6, generations = generations, progress = FALSE)
  }
  # Ended at the first restart that grew the population.
  h <- run(300)$history
  grown <- h$generation[h$restart == 1L & c(0, diff(h$evaluations)) > 6][1]
  fit <- run(grown)
  last <- format_count(nrow(fit$population))
  expect_gt(nrow(fit$population), 6L)
  expect_match(capture.output(print(fit))[1],
               sprintf("of 6 individuals over 2 genes (%s in the last generation)", last),
               fixed = TRUE)
  expect_match(paste(capture.output(summary(fit)), collapse = "\n"),
               sprintf("6 replaced (%s in the last generation)", last), fixed = TRUE)
})
