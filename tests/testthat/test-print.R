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

# A fit of two named parameters in a box whose optimum, (2, 0), lies on the
# upper bound of `a` and the lower bound of `b`.
boxed_fit <- function(generations = 40) {
  set.seed(7)
  velmo(objective = function(p) sum((p - c(3, -1))^2),
        lower = c(a = 0, b = 0), upper = c(a = 2, b = 5),
        population_size = 30, generations = generations, progress = FALSE)
}

test_that("print() and summary() show the best individual by name, within its box", {
  fit <- boxed_fit()
  expect_identical(coef(fit), fit$best)
  expect_identical(names(coef(fit)), c("a", "b"))
  s <- summary(fit)
  expect_identical(s$solution$gene, c("a", "b"))
  expect_identical(s$solution$value, unname(fit$best))
  expect_identical(s$solution$lower, c(0, 0))
  expect_identical(s$solution$upper, c(2, 5))
  expect_identical(s$solution$at_bound, c("upper", "lower"))
  expect_snapshot({
    fit
    summary(fit)
    coef(fit)
    print(fit, digits = 3)
  }, transform = scrub_elapsed, cran = snapshots_everywhere)

  # Bounds the same for every gene make one range; a value short of a bound
  # by more than 1e-4 of the box's width is not on it.
  set.seed(7)
  same <- velmo(objective = function(p) sum((p - 0.5)^2), lower = c(0, 0, 0),
                upper = c(1, 1, 1), population_size = 20, generations = 3,
                progress = FALSE)
  expect_match(capture.output(summary(same)),
               "^Box: +3 genes, each in \\[0, 1\\]$", all = FALSE)
  near <- with_fields(fit, best = c(a = 2 - 3e-4, b = 1e-4))
  expect_identical(summary(near)$solution$at_bound, c(NA, "lower"))
})

test_that("print() and summary() show the first dozen genes and count the rest; coef() gives all", {
  set.seed(4)
  fit <- velmo(all_expression[1:30, ], population_size = 20, generations = 3,
               progress = FALSE)
  expect_identical(coef(fit), fit$best)
  expect_identical(names(coef(fit)), rownames(all_expression)[1:30])
  shown <- capture.output(fit)
  expect_match(shown, "^\\.\\.\\. and 18 more genes: coef\\(\\) gives them all$",
               all = FALSE)
  expect_false(any(grepl(rownames(all_expression)[13], shown, fixed = TRUE)))
  # A narrow console wraps the genes rather than cutting them off.
  narrow <- withr::with_options(list(width = 40), capture.output(fit))
  genes <- narrow[seq(4, grep("^\\.\\.\\.", narrow) - 1L)]
  expect_length(genes, 6L)
  expect_true(all(nchar(genes) < 40))
  expect_snapshot(fit, transform = scrub_elapsed, cran = snapshots_everywhere)
  expect_snapshot(withr::with_options(list(width = 40), print(summary(fit))),
                  transform = scrub_elapsed, cran = snapshots_everywhere)

  # Genes without names are named by position, as coef() names coefficients.
  unnamed <- with_fields(fit, best = c(1.5, 2.5, 3.5))
  expect_identical(coef(unnamed), c(gene1 = 1.5, gene2 = 2.5, gene3 = 3.5))
  partly <- with_fields(fit, best = c(x = 1, 2, 3))
  expect_identical(names(coef(partly)), c("x", "gene2", "gene3"))

  for (digits in list(0, 23, 2.5, NA, "3", c(3, 4))) {
    expect_error(print(fit, digits = digits), class = "velmo_error_argument")
    expect_error(print(summary(fit), digits = digits),
                 class = "velmo_error_argument")
  }
})

# Runs with an element missing or of another type, as a run edited by hand
# or written by another program may be: each method either reads it or
# refuses it with Velmo's own error, never one of R's or a warning.
damaged_runs <- function() {
  fit <- boxed_fit(generations = 3)
  built_in <- shown_fit(generations = 3)
  fields <- c("best", "best_fitness", "best_generation", "history",
              "fitness", "optimum", "generations", "evaluations", "stopped",
              "settings", "cluster", "call", "elapsed")
  settings <- c("population_size", "genes", "num_parents", "num_offspring",
                "num_replaced", "elitism", "generations", "mutation_rate",
                "mutation_sd", "patience", "target", "max_evaluations",
                "samples", "fitness", "lower", "upper", "maximise")
  columns <- c("generation", "best", "mean", "median", "best_so_far", "step",
               "evaluations", "restart")
  values <- list(NULL, "a", NA, list(), c(1, 2), -1, 2.5, mean, TRUE,
                 character(), matrix(1:4, 2), factor("a"), Inf, -Inf, NaN,
                 1e300, 0L, NA_character_, quote(x), new.env())
  runs <- list(
    "not a list" = structure(1, class = "velmo"),
    "an empty list" = structure(list(), class = "velmo"),
    "a data frame" = structure(data.frame(a = 1), class = c("velmo", "data.frame")),
    "elapsed in odd units" = {
      run <- fit
      attr(run$elapsed, "units") <- "parsecs"
      run
    },
    "history as a list" = {
      run <- fit
      run$history <- as.list(run$history)
      run
    },
    "history of no rows" = {
      run <- fit
      run$history <- run$history[0, ]
      run
    },
    "history of ragged columns" = {
      run <- fit
      run$history <- structure(list(generation = 0:2, best = 1, mean = 1:2),
                               class = "data.frame", row.names = 1:3)
      run
    }
  )
  bases <- list(objective = fit, built_in = built_in)
  for (kind in names(bases)) {
    base <- bases[[kind]]
    for (field in fields) {
      for (i in seq_along(values)) {
        run <- base
        run[field] <- list(values[[i]])
        runs[[sprintf("%s, %s: value %d", kind, field, i)]] <- run
      }
    }
    for (field in settings) {
      for (i in seq_along(values)) {
        run <- base
        run$settings[field] <- list(values[[i]])
        runs[[sprintf("%s, settings$%s: value %d", kind, field, i)]] <- run
      }
    }
    rows <- nrow(base$history)
    full <- list(rep(NA_real_, rows), rep(Inf, rows), rep(-Inf, rows),
                 c(NaN, seq_len(rows - 1L)), rev(seq_len(rows)) * -1e300,
                 rep(0, rows), as.character(seq_len(rows)), rep(TRUE, rows))
    for (column in columns) {
      for (i in seq_along(full)) {
        run <- base
        run$history[[column]] <- full[[i]]
        runs[[sprintf("%s, history$%s: full column %d", kind, column, i)]] <- run
      }
      for (i in seq_along(values)) {
        # Set in the list under the data frame, which would refuse most of
        # these values.
        h <- as.list(base$history)
        h[column] <- list(values[[i]])
        run <- base
        run$history <- structure(h, class = "data.frame",
                                 row.names = seq_len(nrow(base$history)))
        runs[[sprintf("%s, history$%s: value %d", kind, column, i)]] <- run
      }
    }
  }
  for (reason in c("patience", "target", "evaluations")) {
    run <- fit
    run$stopped <- reason
    run$settings[c("patience", "target", "max_evaluations")] <- list(NULL)
    runs[[paste("stopped by", reason, "without its setting")]] <- run
  }
  runs
}

test_that("print(), summary(), plot() and coef() of a damaged run raise only Velmo's errors", {
  # Hundreds of damaged runs through R code alone: a memory checker has no
  # compiled code to watch here, only hours of interpreted calls.
  skip_if(nzchar(Sys.getenv("VELMO_CHECKER")), "the methods' fuzz runs no compiled code")
  pdf(NULL)
  on.exit(dev.off())
  methods <- list(
    print = function(run) print(run),
    summary = function(run) print(summary(run)),
    plot = function(run) plot(run),
    plot_by_evaluations = function(run) plot(run, x_axis = "evaluations"),
    plot_gap = function(run) plot(run, gap = TRUE),
    coef = function(run) coef(run)
  )
  runs <- damaged_runs()
  refused <- 0L
  for (name in names(runs)) {
    for (method in names(methods)) {
      got <- collect_warnings(suppressMessages(
        utils::capture.output(methods[[method]](runs[[name]]))
      ))
      label <- sprintf("%s of %s", method, name)
      if (inherits(got$value, "error")) {
        refused <- refused + 1L
        expect(inherits(got$value, "velmo_error"),
               sprintf("%s raised R's error: %s", label, conditionMessage(got$value)))
      }
      expect_identical(got$warnings, character(0), label = label)
    }
  }
  # Each damage that a method cannot read is refused by some method.
  expect_gt(refused, length(runs))

  fit <- boxed_fit(generations = 3)
  no_history <- fit
  no_history$history <- NULL
  expect_error(summary(no_history), class = "velmo_error_argument")
  expect_error(plot(no_history), class = "velmo_error_argument")
  # coef() reads only the best individual.
  expect_identical(coef(no_history), fit$best)
  wrong_box <- fit
  wrong_box$settings$lower <- 0
  expect_snapshot(error = TRUE, {
    print(structure(1, class = "velmo"))
    summary(no_history)
    summary(wrong_box)
    coef(with_fields(fit, best = "a"))
    plot(with_fields(fit, optimum = "none"))
  }, cran = snapshots_everywhere)
})

test_that("counts are shown in full beyond the integer range, and times that are not finite as such", {
  cases <- list(
    list(n = 0, text = "0"), list(n = 34L, text = "34"),
    list(n = 1e5, text = "100000"),
    list(n = 3e9, text = "3000000000"),
    list(n = 123456789012345, text = "123456789012345"),
    list(n = 1e300, text = "1e+300"),
    list(n = Inf, text = "Inf"), list(n = NA_real_, text = "NA")
  )
  for (case in cases) {
    expect_silent(text <- format_count(case$n))
    expect_identical(text, case$text, label = format(case$n))
  }
  expect_identical(format_seconds(NaN), "NaN")
  expect_identical(format_seconds(as.difftime(0.5, units = "secs")), "500.0 ms")
  expect_identical(format_seconds(as.difftime(2, units = "mins")), "120.00 s")
})

test_that("a summary without a solution table or final size, as earlier versions made, still prints", {
  s <- summary(boxed_fit(generations = 3))
  s$solution <- NULL
  s$final_size <- NULL
  shown <- capture.output(print(s))
  expect_false(any(grepl("^Best individual", shown)))
  expect_match(shown, "^Fitness of the final population:$", all = FALSE)
  expect_match(shown, "^Population: .* replaced$", all = FALSE)
})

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
  expect_identical(summary(fit)$final_size, nrow(fit$population))
})

test_that("the box line pairs each bound with its own gene, never the narrowest with the widest", {
  cases <- list(
    list(lower = c(0, 0), upper = c(1, 1), genes = NULL,
         says = "2 genes, each in [0, 1]"),
    list(lower = c(0, 0), upper = c(500, 1), genes = c("Vm", "K"),
         says = "2 genes: Vm in [0, 500], K in [0, 1]"),
    list(lower = c(0, -1), upper = c(500, 1), genes = NULL,
         says = "2 genes: gene1 in [0, 500], gene2 in [-1, 1]"),
    list(lower = c(0, 0, 0, 0, 2), upper = c(1, 9, 1, 1, 3), genes = letters[1:5],
         says = "5 genes, bounds per gene: lower bounds 0 to 2, upper bounds 1 to 9")
  )
  for (case in cases) {
    expect_identical(describe_box(case$lower, case$upper, case$genes), case$says)
  }
})
