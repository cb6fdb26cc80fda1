record_drawing <- function(expr) {
  pdf(NULL)
  on.exit(dev.off())
  dev.control("enable")
  force(expr)
  calls <- recordPlot()[[1]]
  drawn <- list(lines = list(), hlines = list(), vlines = list(),
                texts = character(), text_y = numeric(), titles = list(),
                usr = par("usr"))
  for (call in calls) {
    args <- as.list(call[[2]])
    name <- args[[1]]$name
    if (identical(name, "C_plotXY") && args[[3]] != "n") {
      drawn$lines[[length(drawn$lines) + 1L]] <- list(
        x = args[[2]]$x, y = args[[2]]$y, type = args[[3]], lty = args[[5]],
        col = args[[6]], lwd = args[[9]]
      )
    } else if (identical(name, "C_abline") && !is.null(args[[5]])) {
      drawn$vlines[[length(drawn$vlines) + 1L]] <- list(
        v = args[[5]], col = args[[7]], lty = args[[8]]
      )
    } else if (identical(name, "C_abline")) {
      drawn$hlines[[length(drawn$hlines) + 1L]] <- list(
        h = args[[4]], col = args[[7]], lty = args[[8]]
      )
    } else if (identical(name, "C_text")) {
      drawn$texts <- c(drawn$texts, unname(args[[3]]))
      drawn$text_y <- c(drawn$text_y, args[[2]]$y)
    } else if (identical(name, "C_title")) {
      drawn$titles <- list(main = args[[2]], xlab = args[[4]], ylab = args[[5]])
    }
  }
  drawn
}

# The legend draws a short sample of each line; these are the plotted lines.
plotted <- function(drawn, n) drawn$lines[seq_len(n)]

test_that("plot() draws the best so far, the mean and the optimum by default", {
  fit <- shown_fit(generations = 8)
  drawn <- record_drawing(value <- withVisible(plot(fit)))
  expect_identical(value$value, fit)
  expect_false(value$visible)
  lines <- plotted(drawn, 2)
  # The first line of `show` is drawn last, on top.
  expect_identical(lines[[2]]$y, cummin(fit$history$best))
  expect_identical(lines[[1]]$y, fit$history$mean)
  expect_identical(lines[[2]]$x, as.double(fit$history$generation))
  expect_identical(drawn$hlines[[1]]$h, fit$optimum)
  expect_true(all(c("best so far", "mean", "exact optimum") %in% drawn$texts))

  # A recorded best so far is drawn as recorded; a history from 0.1.0 gets
  # a running minimum that passes over generations without any.
  recorded <- fit
  recorded$history$best_so_far <- rev(seq_len(9)) + 40
  expect_identical(plotted(record_drawing(plot(recorded)), 2)[[2]]$y,
                   rev(seq_len(9)) + 40)
  old <- fit
  old$history$best_so_far <- NULL
  old$history$best <- c(NaN, NaN, 50, 52, NA, 47, 48, 46, 49)
  expect_identical(plotted(record_drawing(plot(old)), 2)[[2]]$y,
                   c(NA, NA, 50, 50, 50, 47, 47, 46, 46))

  shown <- record_drawing(plot(fit, show = c("best", "median")))
  expect_identical(plotted(shown, 2)[[2]]$y, fit$history$best)
  expect_identical(plotted(shown, 2)[[1]]$y, fit$history$median)
  expect_length(shown$hlines, 0L)
  expect_error(plot(fit, show = "worst"), "`show` must be one or more of")
})

test_that("plot() passes graphical parameters on and recycles col, lty and lwd over its lines", {
  fit <- shown_fit(generations = 8)
  # Each of these clashed with an argument plot() set itself.
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(fit, ylim = c(40, 60), type = "p", pch = 19, cex = 0.5,
                     las = 1, sub = "seed 21", panel.first = grid(),
                     main = "custom", xlab = "g", ylab = "f"))

  red <- record_drawing(plot(fit, col = "red", lwd = 1))
  expect_identical(vapply(plotted(red, 2), `[[`, "", "col"), c("red", "red"))
  expect_identical(red$hlines[[1]]$col, "red")
  styled <- record_drawing(plot(fit, show = c("best_so_far", "best", "mean"),
                                col = c("red", "blue"), lty = 1:3,
                                lwd = c(1, 3)))
  lines <- rev(plotted(styled, 3))
  expect_identical(vapply(lines, `[[`, "", "col"), c("red", "blue", "red"))
  expect_identical(vapply(lines, `[[`, 0, "lwd"), c(1, 3, 1))
  expect_identical(vapply(lines, `[[`, 0, "lty"), c(1, 2, 3))

  for (none in list(NULL, FALSE)) {
    expect_length(record_drawing(plot(fit, legend = none))$texts, 0L)
  }
})

test_that("plot() fits the y axis to the generations that xlim shows", {
  set.seed(5)
  fit <- velmo(all_expression[1:40, 1:20], population_size = 20,
               generations = 60, progress = FALSE)
  late <- fit$history$generation >= 40
  visible <- range(cummin(fit$history$best)[late], fit$history$mean[late],
                   fit$optimum)
  drawn <- record_drawing(plot(fit, xlim = c(40, 60)))
  expect_equal(drawn$usr[3:4], visible + c(-1, 1) * 0.04 * diff(visible))
  expect_equal(drawn$usr[1:2], c(40, 60) + c(-1, 1) * 0.04 * 20)
  # A given ylim wins.
  expect_equal(record_drawing(plot(fit, ylim = c(0, 1)))$usr[3:4],
               c(-0.04, 1.04))
})

test_that("plot() says plainly when there is nothing to draw", {
  fit <- shown_fit(generations = 5)
  same <- matrix(c(1, 2, 3), nrow = 3, ncol = 4)
  set.seed(1)
  exact <- velmo(same, 4, 0, num_parents = 2, progress = FALSE)
  nothing <- fit
  nothing$history$best <- nothing$history$mean <- NaN
  nothing$history$best_so_far <- NaN
  cases <- list(
    list(call = quote(plot(fit, xlim = c(100, 200))),
         says = "no generation between 100 and 200"),
    list(call = quote(plot(exact, gap = TRUE, show = "best_so_far")),
         says = "no fitness above the optimum in generation 0"),
    list(call = quote(plot(nothing)),
         says = "no finite fitness in generations 0 to 5"),
    list(call = quote(plot(fit, gap = TRUE, show = "optimum")),
         says = "cannot show the optimum on its own")
  )
  for (case in cases) {
    expect_message(drawn <- record_drawing(eval(case$call)), case$says)
    expect_match(drawn$texts, case$says, all = FALSE)
    expect_length(drawn$lines, 0L)
  }

  # A single generation is drawn as points rather than as an empty frame.
  single <- record_drawing(plot(shown_fit(generations = 0)))
  expect_identical(plotted(single, 2)[[1]]$type, "p")
})

test_that("plot() of a run whose optimum is unknown draws no optimum and refuses a gap", {
  fit <- shown_fit(generations = 5)
  unknown <- with_fields(fit, optimum = NA_real_,
                         settings = list(fitness = "user"))
  drawn <- record_drawing(plot(unknown))
  expect_length(drawn$hlines, 0L)
  expect_false(any(grepl("optimum", drawn$texts)))
  expect_error(plot(unknown, gap = TRUE),
               "`gap = TRUE` needs the optimum, which this run does not know")

  given <- with_fields(unknown, optimum = 40)
  drawn <- record_drawing(plot(given, gap = TRUE))
  expect_identical(plotted(drawn, 2)[[2]]$y, cummin(fit$history$best) - 40)
})

test_that("plot() draws the convergence on any device, log axes and exact runs included", {
  pdf(NULL)
  on.exit(dev.off())
  # An exact run has a gap of 0, which a log axis cannot show.
  same <- matrix(c(1, 2, 3), nrow = 3, ncol = 4)
  set.seed(1)
  exact <- velmo(same, 4, 2, num_parents = 2, progress = FALSE)
  fits <- list(shown_fit(generations = 5), shown_fit(generations = 0), exact)
  for (fit in fits) {
    for (gap in c(FALSE, TRUE)) {
      value <- withVisible(suppressMessages(plot(fit, gap = gap)))
      expect_identical(value$value, fit)
      expect_false(value$visible)
    }
  }
  expect_silent(plot(shown_fit(generations = 5), log = "y",
                     main = "custom", col = c("red", "blue")))
})

test_that("plot() draws against evaluations and marks the restarts", {
  fit <- shown_fit(generations = 8)
  restarted <- fit
  restarted$history$restart[c(4, 7)] <- 1L
  drawn <- record_drawing(plot(restarted, x_axis = "evaluations"))
  lines <- plotted(drawn, 2)
  expect_identical(lines[[2]]$x, fit$history$evaluations)
  expect_identical(lines[[2]]$y, fit$history$best_so_far)
  expect_identical(drawn$titles$xlab, "Evaluations")
  expect_identical(drawn$vlines[[1]]$v, fit$history$evaluations[c(4, 7)])
  expect_true("restart" %in% drawn$texts)
  by_generation <- record_drawing(plot(restarted))
  expect_equal(by_generation$vlines[[1]]$v, fit$history$generation[c(4, 7)])
  expect_identical(by_generation$titles$xlab, "Generation")
  # No restart, no mark and no legend entry.
  plain <- record_drawing(plot(fit))
  expect_length(plain$vlines, 0L)
  expect_false("restart" %in% plain$texts)

  # xlim is in evaluations there.
  shown <- record_drawing(plot(fit, x_axis = "evaluations",
                               xlim = c(0, fit$history$evaluations[3])))
  expect_equal(shown$usr[1:2], c(0, fit$history$evaluations[3]) +
                 c(-1, 1) * 0.04 * fit$history$evaluations[3])

  old <- fit
  old$history$evaluations <- NULL
  expect_error(plot(old, x_axis = "evaluations"), class = "velmo_error_argument")
  for (bad in list("time", NA, 1, character())) {
    expect_error(plot(fit, x_axis = bad), class = "velmo_error_argument")
  }
})

test_that("plot() fits the y axis to the best lines, not to the mean's spikes", {
  fit <- shown_fit(generations = 8)
  spiked <- fit
  spiked$history$mean[5] <- 1e6
  best <- range(spiked$history$best_so_far, fit$optimum)
  drawn <- record_drawing(plot(spiked))
  expect_lte(drawn$usr[4], best[2] + 1.1 * diff(best))
  expect_gte(drawn$usr[3], best[1] - 0.1 * diff(best))
  # The spike is still drawn, beyond the frame.
  expect_identical(plotted(drawn, 2)[[1]]$y, spiked$history$mean)
  # The mean alone sets its own range.
  alone <- record_drawing(plot(spiked, show = "mean"))
  expect_gte(alone$usr[4], 1e6)
})

test_that("plot() labels the gap in the run's own sense and puts the legend over no line", {
  fit <- shown_fit(generations = 8)
  # A run that maximised, rising toward its optimum from below.
  h <- fit$history
  rising <- with_fields(fit, optimum = 0, best_fitness = -fit$best_fitness,
                        settings = list(maximise = TRUE, fitness = "user"))
  for (column in c("best", "mean", "median", "best_so_far")) {
    rising$history[[column]] <- -h[[column]]
  }
  gap <- record_drawing(plot(rising, gap = TRUE))
  expect_identical(gap$titles$ylab, "Fitness below the optimum")
  expect_identical(plotted(gap, 2)[[2]]$y, h$best_so_far)
  minimised <- record_drawing(plot(with_fields(fit, optimum = 40,
                                               settings = list(fitness = "user")),
                                   gap = TRUE))
  expect_identical(minimised$titles$ylab, "Fitness above the optimum")

  # The falling best line leaves the top right free; the rising one fills
  # it, so the legend goes to the bottom.
  falling <- record_drawing(plot(fit))
  middle <- mean(falling$usr[3:4])
  expect_true(all(falling$text_y > middle))
  up <- record_drawing(plot(rising))
  expect_true(all(up$text_y < mean(up$usr[3:4])))
  # A place given is kept.
  kept <- record_drawing(plot(rising, legend = "topright"))
  expect_true(all(kept$text_y > mean(kept$usr[3:4])))
})
