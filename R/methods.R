#' Inspect a Velmo run
#'
#' `print()` shows a run in a few lines, `summary()` gives its settings, how
#' it ended and how far its best fitness lies above the exact optimum (the
#' fitness of the individual made of the reference data's row means, which
#' no individual can beat), and `plot()` draws its convergence.
#'
#' @param x,object An object of class `velmo`, as returned by [velmo()], or,
#'   for the `print()` method of summaries, one of class `summary.velmo`.
#' @param ... Passed on to [graphics::plot()] by `plot()`; ignored otherwise.
#' @return `print()` returns `x` invisibly. `summary()` returns an object of
#'   class `summary.velmo`, a list with elements `call`, `settings`,
#'   `generations`, `stopped`, `best_fitness`, `best_generation`, `optimum`,
#'   `gap` (best fitness minus optimum), `relative_gap` (`gap / optimum`, `NA`
#'   for an optimum of 0), `final_fitness` (minimum, median, mean and maximum
#'   fitness of the final population), `elapsed` and `per_generation` (seconds
#'   per generation, `NA` for a run of no generations).
#' @name velmo-methods
#' @seealso [velmo()]
#' @examples
#' set.seed(1)
#' fit <- velmo(all_expression[1:50, ], population_size = 40, generations = 30)
#' print(fit)
#' summary(fit)
#' plot(fit)
#' plot(fit, gap = TRUE)
NULL

#' @rdname velmo-methods
#' @export
print.velmo <- function(x, ...) {
  s <- x$settings
  cat(sprintf("<velmo> %s of %s individuals over %s genes%s\n",
              plural(x$generations, "generation"), s$population_size,
              s$genes, if (x$stopped == "patience") " (stopped early)" else ""))
  cat(sprintf("Best fitness %s (generation %d), %s\n",
              format_fitness(x$best_fitness), x$best_generation,
              describe_gap(x$best_fitness, x$optimum)))
  cat(sprintf("Elapsed %s\n", format_seconds(x$elapsed)))
  invisible(x)
}

#' @rdname velmo-methods
#' @export
summary.velmo <- function(object, ...) {
  gap <- object$best_fitness - object$optimum
  final <- object$fitness
  seconds <- as.double(object$elapsed, units = "secs")
  structure(
    list(
      call = object$call,
      settings = object$settings,
      generations = object$generations,
      stopped = object$stopped,
      best_fitness = object$best_fitness,
      best_generation = object$best_generation,
      optimum = object$optimum,
      gap = gap,
      relative_gap = if (object$optimum > 0) gap / object$optimum else NA_real_,
      final_fitness = c(min = min(final), median = stats::median(final),
                        mean = mean(final), max = max(final)),
      elapsed = object$elapsed,
      per_generation = if (object$generations > 0) {
        seconds / object$generations
      } else {
        NA_real_
      }
    ),
    class = "summary.velmo"
  )
}

#' @rdname velmo-methods
#' @export
print.summary.velmo <- function(x, ...) {
  s <- x$settings
  cat("Velmo genetic algorithm\n\n")
  cat("Call:\n")
  cat(paste(deparse(x$call, width.cutoff = 70L), collapse = "\n"), "\n\n")
  cat(sprintf("Reference data:  %d genes x %d samples\n", s$genes, s$samples))
  cat(sprintf("Population:      %d individuals, %d parents, %d offspring, %d replaced\n",
              s$population_size, s$num_parents, s$num_offspring,
              s$num_replaced))
  cat(sprintf("Mutation rate:   %s\n", format(s$mutation_rate)))
  ended <- if (x$stopped == "patience") {
    sprintf("stopped early: no improvement for %s",
            plural(s$patience, "generation"))
  } else {
    "all generations run"
  }
  cat(sprintf("Generations:     %d of %d (%s)\n", x$generations,
              s$generations, ended))
  per <- if (is.na(x$per_generation)) "" else {
    sprintf(" (%s per generation)", format_seconds(x$per_generation))
  }
  cat(sprintf("Elapsed:         %s%s\n\n", format_seconds(x$elapsed), per))

  cat(sprintf("Best fitness:    %s, found in generation %d\n",
              format_fitness(x$best_fitness), x$best_generation))
  cat(sprintf("Exact optimum:   %s (the row means of the reference data)\n",
              format_fitness(x$optimum)))
  relative <- if (is.na(x$relative_gap)) "" else {
    sprintf(" (%s)", format_percent(x$relative_gap))
  }
  cat(sprintf("Above optimum:   %s%s\n\n", format_fitness(x$gap), relative))

  cat("Fitness of the final population:\n")
  f <- x$final_fitness
  print(stats::setNames(format_fitness(f), c("Min.", "Median", "Mean", "Max.")),
        quote = FALSE)
  invisible(x)
}

#' @rdname velmo-methods
#' @param gap If `FALSE` (the default), plot the fitness itself, with the
#'   exact optimum as a dashed line. If `TRUE`, plot how far the fitness lies
#'   above the optimum, on a logarithmic axis, which shows the late, slow part
#'   of a run that the first generations otherwise dwarf.
#' @param log Which axes are logarithmic, as for [graphics::plot.default()].
#' @param main,xlab,ylab Title and axis labels.
#' @param col Colours of the best and the mean fitness lines.
#' @details `plot()` draws, with base graphics, the best and the mean fitness
#'   of each generation's population.
#' @export
plot.velmo <- function(x, gap = FALSE, log = if (gap) "y" else "",
                       main = "Velmo convergence", xlab = "Generation",
                       ylab = NULL, col = c("black", "grey60"), ...) {
  h <- x$history
  best <- h$best
  mean <- h$mean
  if (gap) {
    best <- best - x$optimum
    mean <- mean - x$optimum
    if (is.null(ylab)) ylab <- "Fitness above the exact optimum"
    shown <- c(best, mean)
    shown <- shown[is.finite(shown) & shown > 0]
    ylim <- if (length(shown)) range(shown) else c(1, 10)
  } else {
    if (is.null(ylab)) ylab <- "Fitness (squared error)"
    ylim <- range(best, mean, x$optimum, finite = TRUE)
  }
  # Outside the log axis's range (a gap of 0) a point is left out, not an error.
  on_log <- grepl("y", log, fixed = TRUE)
  plot_values <- function(y) if (on_log) replace(y, !(y > 0), NA) else y
  graphics::plot(h$generation, plot_values(mean), type = "n", ylim = ylim,
                 log = log, main = main, xlab = xlab, ylab = ylab, ...)
  # The mean first, so the best line stays visible where the two meet.
  graphics::lines(h$generation, plot_values(mean), col = col[2L], lwd = 2)
  graphics::lines(h$generation, plot_values(best), col = col[1L], lwd = 2)
  labels <- c("best", "mean")
  colours <- col[1:2]
  types <- c(1, 1)
  if (!gap) {
    graphics::abline(h = x$optimum, lty = 2, col = "grey30")
    labels <- c(labels, "exact optimum")
    colours <- c(colours, "grey30")
    types <- c(types, 2)
  }
  graphics::legend("topright", bty = "n", legend = labels, col = colours,
                   lty = types, lwd = 2)
  invisible(x)
}

describe_gap <- function(best, optimum) {
  gap <- best - optimum
  if (optimum > 0) {
    sprintf("%s above the optimum", format_percent(gap / optimum))
  } else {
    sprintf("%s above the optimum", format_fitness(gap))
  }
}

format_percent <- function(x) {
  paste0(formatC(100 * x, format = "f", digits = 3), "%")
}

format_seconds <- function(x) {
  seconds <- as.double(x, units = "secs")
  if (seconds < 1) {
    sprintf("%s ms", formatC(1000 * seconds, format = "f", digits = 1))
  } else {
    sprintf("%s s", formatC(seconds, format = "f", digits = 2))
  }
}

plural <- function(n, word) {
  sprintf("%s %s%s", format(n), word, if (n == 1) "" else "s")
}
