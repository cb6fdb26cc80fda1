#' Inspect a Velmo run
#'
#' `print()` shows a run in a few lines, `summary()` gives its settings, how
#' it ended and how far its best fitness lies above the optimum, and `plot()`
#' draws its convergence.
#'
#' With the built-in squared error the optimum is exact: the fitness of the
#' individual made of the reference data's row means, which no individual can
#' beat. With a fitness function of your own the optimum is unknown unless
#' you gave it to [velmo()] as `optimum`; without it, print, summary and plot
#' say nothing about an optimum.
#'
#' Fitness figures are shown to 7 significant digits and the distance above
#' the optimum to as many decimals as the best fitness, so the three figures
#' line up.
#'
#' @param x,object An object of class `velmo`, as returned by [velmo()], or,
#'   for the `print()` method of summaries, one of class `summary.velmo`.
#' @param ... For `plot()`, further graphical parameters: `pch`, `cex` and
#'   `bg` go to the lines, everything else (such as `sub`, `las`, `axes` or
#'   `panel.first`) to [graphics::plot.default()], which draws the frame.
#'   Ignored by the other methods.
#' @return `print()` returns `x` invisibly. `summary()` returns an object of
#'   class `summary.velmo`, a list with elements `call`, `settings`,
#'   `fitness` (`"built-in"` or `"user"`), `cluster` (whether a cluster
#'   computed fitness), `generations`, `stopped`, `best_fitness`,
#'   `best_generation`, `optimum` (`NA` when unknown), `gap` (best fitness
#'   minus optimum), `relative_gap` (`gap / optimum`, `NA` unless both are
#'   finite and the optimum is positive), `final_fitness` (minimum, median,
#'   mean and maximum fitness of the final population), `elapsed` and
#'   `per_generation` (seconds per generation, `NA` for a run of no
#'   generations). `plot()` returns `x` invisibly.
#' @name velmo-methods
#' @seealso [velmo()]
#' @examples
#' set.seed(1)
#' fit <- velmo(all_expression[1:50, ], population_size = 40, generations = 30)
#' print(fit)
#' summary(fit)
#' plot(fit)
#' plot(fit, gap = TRUE)
#'
#' # Zoom in on the late generations, with each generation's own best and the
#' # median besides the best so far.
#' plot(fit, xlim = c(10, 30), show = c("best_so_far", "best", "median"))
NULL

#' @rdname velmo-methods
#' @export
print.velmo <- function(x, ...) {
  s <- x$settings
  cat(sprintf("<velmo> %s of %s over %s\n",
              plural(x$generations, "generation"),
              plural(s$population_size, "individual"),
              plural(s$genes, "gene")))
  if (!identical(x$stopped, "generations")) {
    cat(capitalise(describe_stop(x$stopped, s)), "\n", sep = "")
  }
  gap <- describe_gap(x$best_fitness, x$optimum)
  cat(sprintf("Best fitness %s (generation %d)%s\n",
              format_fitness(x$best_fitness), x$best_generation,
              if (is.null(gap)) "" else paste0(", ", gap)))
  cat(sprintf("Elapsed %s\n", format_seconds(x$elapsed)))
  invisible(x)
}

#' @rdname velmo-methods
#' @export
summary.velmo <- function(object, ...) {
  optimum <- run_optimum(object)
  gap <- object$best_fitness - optimum
  final <- object$fitness
  seconds <- as.double(object$elapsed, units = "secs")
  structure(
    list(
      call = object$call,
      settings = object$settings,
      fitness = run_fitness_kind(object),
      cluster = isTRUE(object$cluster),
      generations = object$generations,
      stopped = object$stopped,
      best_fitness = object$best_fitness,
      best_generation = object$best_generation,
      optimum = optimum,
      gap = gap,
      relative_gap = relative_gap(gap, optimum),
      final_fitness = c(min = min(final), median = stats::median(final),
                        mean = mean(final), max = max(final)),
      last_step = last_step(object$history),
      evaluations = object$evaluations %||% NA_real_,
      restarts = sum(object$history$restart %||% 0L),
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
  built_in <- identical(x$fitness, "built-in")
  field <- function(label, text) {
    cat(sprintf("%-17s%s\n", paste0(label, ":"), text))
  }

  cat("Velmo genetic algorithm\n\n")
  cat("Call:\n")
  # deparse() leaves a space at the end of each line it breaks.
  cat(sub(" +$", "", deparse(x$call, width.cutoff = 70L)), sep = "\n")
  cat("\n")
  if (!is.na(s$samples %||% NA)) {
    field("Reference data", sprintf("%s x %s", plural(s$genes, "gene"),
                                    plural(s$samples, "sample")))
  }
  if (!is.null(s$lower)) {
    field("Box", sprintf("%s, from [%s, %s] to [%s, %s]",
                         plural(s$genes, "gene"),
                         format(signif(min(s$lower), 4)),
                         format(signif(min(s$upper), 4)),
                         format(signif(max(s$lower), 4)),
                         format(signif(max(s$upper), 4))))
  }
  kind <- switch(x$fitness,
    "built-in" = "squared error against the reference data",
    objective = "user function of one individual",
    "user function"
  )
  if (isTRUE(s$maximise)) kind <- paste0(kind, ", maximised")
  if (isTRUE(x$cluster)) kind <- paste0(kind, ", computed on a cluster")
  field("Fitness", kind)
  field("Population", sprintf("%s, %s, %s offspring, %s replaced",
                              plural(s$population_size, "individual"),
                              plural(s$num_parents, "parent"),
                              format_count(s$num_offspring),
                              format_count(s$num_replaced)))
  field("Mutation", sprintf("rate %s, %s", format(s$mutation_rate),
                            describe_step(s$mutation_sd, x$last_step)))
  elitism <- if (is.null(s$elitism)) 0 else s$elitism
  field("Elitism", if (elitism > 0) {
    if (elitism == 1) {
      "the best individual kept each generation"
    } else {
      sprintf("the best %s individuals kept each generation", format_count(elitism))
    }
  } else {
    "none"
  })
  planned <- if (is.finite(s$generations)) {
    sprintf("%s of %s", format_count(x$generations),
            format_count(s$generations))
  } else {
    sprintf("%s, with no limit", format_count(x$generations))
  }
  field("Generations", sprintf("%s (%s)", planned, describe_stop(x$stopped, s)))
  if (!is.na(x$evaluations)) {
    restarts <- if (x$restarts > 0) sprintf(", %s", plural(x$restarts, "restart")) else ""
    field("Evaluations", sprintf("%s%s", format_count(x$evaluations), restarts))
  }
  per <- if (is.na(x$per_generation)) "" else {
    sprintf(" (%s per generation)", format_seconds(x$per_generation))
  }
  field("Elapsed", paste0(format_seconds(x$elapsed), per))
  cat("\n")

  field("Best fitness", sprintf("%s, found in generation %d",
                                format_fitness(x$best_fitness),
                                x$best_generation))
  if (!is.na(x$optimum)) {
    if (built_in) {
      field("Exact optimum", sprintf("%s (the row means of the reference data)",
                                     format_fitness(x$optimum)))
    } else {
      field("Optimum", sprintf("%s (as given)", format_fitness(x$optimum)))
    }
    if (is.finite(x$gap)) {
      # Only an optimum given by hand can lie above the best fitness.
      relative <- if (is.na(x$relative_gap)) "" else {
        sprintf(" (%s)", format_percent(abs(x$relative_gap)))
      }
      field(if (x$gap < 0) "Below optimum" else "Above optimum",
            paste0(format_gap(abs(x$gap), x$best_fitness), relative))
    }
  }
  cat("\n")

  cat("Fitness of the final population:\n")
  values <- format_fitness(x$final_fitness)
  labels <- c("Min.", "Median", "Mean", "Max.")
  width <- pmax(nchar(values), nchar(labels))
  cat(paste(sprintf("%*s", width, labels), collapse = " "), "\n", sep = "")
  cat(paste(sprintf("%*s", width, values), collapse = " "), "\n", sep = "")
  invisible(x)
}

#' @rdname velmo-methods
#' @param gap If `FALSE` (the default), plot the fitness itself, with the
#'   optimum as a dashed line. If `TRUE`, plot how far the fitness lies above
#'   the optimum, on a logarithmic axis, which shows the late, slow part of a
#'   run that the first generations otherwise dwarf. A run whose optimum is
#'   unknown (a fitness function of your own, without `optimum`) has no gap
#'   to plot.
#' @param show The lines to draw, in the order of `col`, `lty` and `lwd`,
#'   any of `"best_so_far"` (the best fitness found up to each generation),
#'   `"best"` (each generation's own best, which can get worse from one
#'   generation to the next as replacement overwrites rows), `"mean"`,
#'   `"median"` and `"optimum"` (left out where the optimum is unknown or
#'   with `gap = TRUE`).
#' @param log Which axes are logarithmic, as for [graphics::plot.default()].
#'   Values a log axis cannot show (a gap of 0) are left out.
#' @param type The type of the lines, as for [graphics::lines()]: `"l"` for
#'   lines, `"p"` for points, `"o"` for both. A single generation in view is
#'   drawn as points.
#' @param main,xlab,ylab Title and axis labels.
#' @param xlim,ylim The ranges of the axes. By default `ylim` fits the lines
#'   over the generations that `xlim` shows, so zooming in on the late
#'   generations shows their detail.
#' @param col,lty,lwd Colours, line types and widths of the lines in `show`,
#'   recycled over them.
#' @param legend Where to put the legend, as for [graphics::legend()], or
#'   `NULL` or `FALSE` for none.
#' @details `plot()` draws, with base graphics, the best fitness found so far
#'   and the mean fitness of each generation's population, and the optimum
#'   where it is known. Runs saved by Velmo 0.1.0, whose history has no best
#'   so far, get it computed from each generation's best. When nothing in
#'   view can be drawn (no finite fitness, no generation inside `xlim`, or
#'   only gaps of 0 on a log axis) the plot and a message say so.
#' @export
plot.velmo <- function(x, gap = FALSE,
                       show = c("best_so_far", "mean", "optimum"),
                       log = if (gap) "y" else "", type = "l",
                       main = "Velmo convergence", xlab = "Generation",
                       ylab = NULL, xlim = NULL, ylim = NULL, col = NULL,
                       lty = NULL, lwd = 2, legend = "topright", ...) {
  check_flag(gap, "gap")
  known <- names(line_styles)
  if (!is.character(show) || !length(show) || anyNA(show) ||
      !all(show %in% known)) {
    abort_arg("show", sprintf("one or more of %s",
                              paste0("\"", known, "\"", collapse = ", ")),
              show)
  }
  show <- unique(show)
  optimum <- run_optimum(x)
  built_in <- identical(run_fitness_kind(x), "built-in")
  if (gap && is.na(optimum)) {
    stop(paste("`gap = TRUE` needs the optimum, which this run does not know:",
               "it used a fitness function of its own and no `optimum`."),
         call. = FALSE)
  }
  on_log <- grepl("y", log, fixed = TRUE)
  if (gap || !is.finite(optimum) || (on_log && !(optimum > 0))) {
    show <- setdiff(show, "optimum")
  }

  h <- x$history
  generation <- h$generation
  curves <- list(
    best_so_far = history_best_so_far(h),
    best = h$best,
    mean = h$mean,
    median = h$median
  )
  curves <- curves[intersect(show, names(curves))]
  # A run that maximises lies below its optimum.
  toward <- if (isTRUE(x$settings$maximise)) -1 else 1
  if (gap) curves <- lapply(curves, function(y) toward * (y - optimum))
  # Values the axis cannot show become gaps in the lines, not errors.
  drawable <- function(y) {
    if (is.null(y)) return(numeric())
    y[!is.finite(y) | (on_log & !(y > 0))] <- NA
    y
  }
  curves <- lapply(curves, drawable)

  if (is.null(ylab)) {
    ylab <- if (gap && built_in) {
      "Fitness above the exact optimum"
    } else if (gap) {
      "Fitness above the optimum"
    } else if (built_in) {
      "Fitness (squared error)"
    } else {
      "Fitness"
    }
  }

  in_view <- if (is.null(xlim)) {
    rep(TRUE, length(generation))
  } else {
    generation >= min(xlim) & generation <= max(xlim)
  }
  seen <- unlist(lapply(curves, `[`, in_view))
  seen <- seen[!is.na(seen)]
  # The optimum alone, beside generations whose lines cannot be drawn, is
  # no convergence plot.
  if (!length(show) || !any(in_view) || (length(curves) && !length(seen))) {
    reason <- nothing_to_draw(show, generation, in_view, gap, on_log, xlim)
    message(reason)
    graphics::plot.new()
    graphics::title(main = main)
    graphics::box()
    graphics::text(0.5, 0.5, reason)
    return(invisible(x))
  }
  if ("optimum" %in% show) seen <- c(seen, optimum)
  if (is.null(xlim)) xlim <- range(generation)
  if (is.null(ylim)) ylim <- range(seen)
  if (sum(in_view) == 1L && type == "l") type <- "p"

  styles <- line_styles[show]
  n <- length(show)
  col <- rep_len(if (is.null(col)) vapply(styles, `[[`, "", "col") else col, n)
  lty <- rep_len(if (is.null(lty)) vapply(styles, `[[`, 0, "lty") else lty, n)
  lwd <- rep_len(lwd, n)
  points <- line_points(...)

  graphics::plot.default(xlim, ylim, type = "n", log = log, main = main,
                         xlab = xlab, ylab = ylab, xlim = xlim, ylim = ylim,
                         ...)
  # The first line in `show` is drawn last, so it stays on top where lines meet.
  for (i in rev(seq_len(n))) {
    if (show[i] == "optimum") {
      graphics::abline(h = optimum, col = col[i], lty = lty[i], lwd = lwd[i])
    } else {
      do.call(graphics::lines, c(
        list(generation, curves[[show[i]]], type = type, col = col[i],
             lty = lty[i], lwd = lwd[i]),
        points
      ))
    }
  }
  if (!is.null(legend) && !isFALSE(legend)) {
    labels <- vapply(styles, `[[`, "", "label")
    if (!built_in) labels[show == "optimum"] <- "optimum"
    with_points <- type %in% c("p", "o", "b") & show != "optimum"
    graphics::legend(legend, bty = "n", legend = labels, col = col,
                     lty = ifelse(type == "p" & show != "optimum", NA, lty),
                     lwd = lwd,
                     pch = ifelse(with_points,
                                  if (is.null(points$pch)) 1 else points$pch,
                                  NA))
  }
  invisible(x)
}

# The defaults of each line plot() can draw, in legend order.
line_styles <- list(
  best_so_far = list(label = "best so far", col = "black", lty = 1),
  best = list(label = "best of generation", col = "#0072B2", lty = 1),
  mean = list(label = "mean", col = "grey60", lty = 1),
  median = list(label = "median", col = "#E69F00", lty = 1),
  optimum = list(label = "exact optimum", col = "grey30", lty = 2)
)

# The graphical parameters that belong to the lines rather than the frame.
# Only these are forced; the rest of `...` (panel.first, say) stays a promise
# for plot.default().
line_points <- function(pch = NULL, cex = NULL, bg = NULL, ...) {
  points <- list(pch = pch, cex = cex, bg = bg)
  points[!vapply(points, is.null, TRUE)]
}

nothing_to_draw <- function(show, generation, in_view, gap, on_log, xlim) {
  if (!length(show)) {
    return("Nothing to draw: this plot cannot show the optimum on its own.")
  }
  if (!any(in_view)) {
    return(sprintf("Nothing to draw: no generation between %s and %s.",
                   format(min(xlim)), format(max(xlim))))
  }
  shown <- range(generation[in_view])
  where <- if (shown[1] == shown[2]) {
    sprintf("generation %d", shown[1])
  } else {
    sprintf("generations %d to %d", shown[1], shown[2])
  }
  if (gap && on_log) {
    sprintf(paste("Nothing to draw: no fitness above the optimum in %s,",
                  "which a log axis could show."), where)
  } else {
    sprintf("Nothing to draw: no finite fitness in %s.", where)
  }
}

# Runs saved by 0.1.0 have no best_so_far column; a running minimum that
# skips generations with no comparable fitness (all NaN) gives the same.
history_best_so_far <- function(history) {
  if (!is.null(history$best_so_far)) return(history$best_so_far)
  best <- history$best
  known <- !is.na(best)
  so_far <- cummin(ifelse(known, best, Inf))
  so_far[cumsum(known) == 0] <- NA_real_
  so_far
}

# Runs saved by 0.1.0 always used the built-in fitness, whose optimum is
# recorded; later runs record which fitness they used.
run_fitness_kind <- function(x) {
  kind <- x$settings$fitness
  if (is.null(kind)) "built-in" else kind
}

run_optimum <- function(x) {
  if (is.null(x$optimum)) NA_real_ else x$optimum
}

relative_gap <- function(gap, optimum) {
  if (is.finite(gap) && is.finite(optimum) && optimum > 0) {
    gap / optimum
  } else {
    NA_real_
  }
}

describe_gap <- function(best, optimum) {
  if (is.na(optimum) || !is.finite(best)) return(NULL)
  gap <- best - optimum
  if (gap == 0) return("at the optimum")
  where <- if (gap < 0) "below" else "above"
  relative <- relative_gap(abs(gap), optimum)
  amount <- if (is.na(relative)) {
    format_gap(abs(gap), best)
  } else {
    format_percent(relative)
  }
  sprintf("%s %s the optimum", amount, where)
}

describe_stop <- function(stopped, settings) {
  switch(
    stopped,
    generations = "all generations run",
    patience = sprintf("stopped early: no improvement for %s",
                       plural(settings$patience, "generation")),
    target = sprintf("stopped at the target fitness of %s",
                     format_fitness(settings$target)),
    monitor = "stopped by the monitor",
    evaluations = sprintf("stopped within the budget of %s evaluations",
                          format_count(settings$max_evaluations)),
    interrupt = "interrupted",
    error = "stopped by an error",
    checkpoint = "still running when saved at a checkpoint",
    sprintf("stopped (%s)", stopped)
  )
}

# 0.1.0 had a fixed step of 0.1 in data units.
describe_step <- function(sd, last = NA_real_) {
  if (is.null(sd)) sd <- 0.1
  if (is.character(sd)) {
    if (is.na(last)) return(sprintf("%s step sd", sd))
    return(sprintf("%s step sd, %s in the last generation", sd,
                   format(signif(last, 4))))
  }
  if (length(sd) == 1L) {
    sprintf("step sd %s", format(signif(sd, 4)))
  } else {
    sprintf("step sd per gene, %s to %s", format(signif(min(sd), 4)),
            format(signif(max(sd), 4)))
  }
}

# The step that bred the last generation (NA before any, or per gene).
last_step <- function(history) {
  steps <- history$step
  if (is.null(steps) || length(steps) == 0L) NA_real_ else steps[length(steps)]
}

# Fitness figures carry 7 significant digits, trailing zeros included, so
# figures side by side show the same precision.
format_fitness <- function(x) {
  format_significant(x, 7L)
}

# A difference of fitness figures is as precise as the figures themselves:
# as many decimals as `reference` shows.
format_gap <- function(gap, reference) {
  if (!is.finite(gap) || !is.finite(reference) || reference == 0) {
    return(format_fitness(gap))
  }
  magnitude <- floor(log10(abs(signif(reference, 7L))))
  if (magnitude < -4 || magnitude >= 15) return(format_fitness(gap))
  formatC(gap, format = "f", digits = max(6L - magnitude, 0L), big.mark = ",")
}

format_percent <- function(x) {
  paste0(format_significant(100 * x, 3L), "%")
}

format_significant <- function(x, digits) {
  vapply(x, function(value) {
    if (!is.finite(value)) return(format(value))
    if (value == 0) return("0")
    magnitude <- floor(log10(abs(signif(value, digits))))
    if (magnitude < -4 || magnitude >= 15) {
      formatC(value, format = "e", digits = digits - 1L)
    } else {
      formatC(value, format = "f", digits = max(digits - 1L - magnitude, 0L),
              big.mark = ",")
    }
  }, "", USE.NAMES = FALSE)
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
  sprintf("%s %s%s", format_count(n), word, if (n == 1) "" else "s")
}

# Counts in full, never as 1e+05.
format_count <- function(n) {
  if (is.finite(n)) formatC(n, format = "d") else format(n)
}

capitalise <- function(text) {
  paste0(toupper(substr(text, 1L, 1L)), substring(text, 2L))
}
