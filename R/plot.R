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
#' @param x_axis What the x axis counts: `"generation"` (the default) or
#'   `"evaluations"`, the individuals scored up to each generation, which
#'   compares runs of different population sizes and shows the cost of
#'   restarts, whose populations are larger.
#' @param main,xlab,ylab Title and axis labels; by default `xlab` names what
#'   `x_axis` counts.
#' @param xlim,ylim The ranges of the axes, `xlim` in the units of `x_axis`.
#'   By default `ylim` fits the best fitness (the lines `"best_so_far"` and
#'   `"best"`) and the optimum over the part of the run that `xlim` shows, so
#'   zooming in on the late generations shows their detail; the mean and
#'   the median widen it by at most as much again, so that their spikes (the
#'   fresh population of a restart, say) never flatten the best line.
#' @param col,lty,lwd Colours, line types and widths of the lines in `show`,
#'   recycled over them.
#' @param legend Where to put the legend: `"auto"` (the default) for the
#'   corner or side where it covers the fewest points of the lines, a
#'   position as for [graphics::legend()], or `NULL` or `FALSE` for none.
#' @details `plot()` draws, with base graphics, the best fitness found so far
#'   and the mean fitness of each generation's population, and the optimum
#'   where it is known. Runs saved by Velmo 0.1.0, whose history has no best
#'   so far, get it computed from each generation's best. When nothing in
#'   view can be drawn (no finite fitness, no generation inside `xlim`, or
#'   only gaps of 0 on a log axis) the plot and a message say so. A run that
#'   restarted its search has a dotted vertical line at each restart. The gap
#'   is measured in the run's own sense: for a run that maximised, how far
#'   the fitness lies below the optimum.
#' @order 4
#' @export
plot.velmo <- function(x, gap = FALSE,
                       show = c("best_so_far", "mean", "optimum"),
                       log = if (gap) "y" else "", type = "l",
                       x_axis = c("generation", "evaluations"),
                       main = "Velmo convergence", xlab = NULL,
                       ylab = NULL, xlim = NULL, ylim = NULL, col = NULL,
                       lty = NULL, lwd = 2, legend = "auto", ...) {
  check_run(x, "x", plot_fields)
  check_flag(gap, "gap")
  if (!is.character(x_axis) || length(x_axis) < 1L || anyNA(x_axis) ||
      !x_axis[1] %in% c("generation", "evaluations")) {
    abort_arg("x_axis", "\"generation\" or \"evaluations\"", x_axis)
  }
  x_axis <- x_axis[1]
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
    velmo_abort(paste("`gap = TRUE` needs the optimum, which this run does not know:",
                      "it used a fitness function of its own and no `optimum`."), "argument")
  }
  on_log <- grepl("y", log, fixed = TRUE)
  if (gap || !is.finite(optimum) || (on_log && !(optimum > 0))) {
    show <- setdiff(show, "optimum")
  }

  h <- x$history
  generation <- if (x_axis == "generation") h$generation else h$evaluations
  if (x_axis == "evaluations" && !any(is.finite(generation))) {
    velmo_abort(paste("`x_axis = \"evaluations\"` needs the evaluations of each",
                      "generation, which this run did not record: it was made by",
                      "an earlier version of Velmo. Plot it by generation."),
                "argument")
  }
  restarts <- if (is.null(h$restart)) numeric() else {
    generation[h$restart %in% 1 & !is.na(generation)]
  }
  if (is.null(xlab)) {
    xlab <- if (x_axis == "generation") "Generation" else "Evaluations"
  }
  curves <- list(
    best_so_far = history_best_so_far(h),
    best = h$best,
    mean = h$mean,
    median = h$median
  )
  curves <- curves[intersect(show, names(curves))]
  # A run that maximises lies below its optimum.
  maximised <- isTRUE(x$settings$maximise)
  toward <- if (maximised) -1 else 1
  if (gap) curves <- lapply(curves, function(y) toward * (y - optimum))
  # Values the axis cannot show become gaps in the lines, not errors.
  drawable <- function(y) {
    if (is.null(y)) return(numeric())
    y[!is.finite(y) | (on_log & !(y > 0))] <- NA
    y
  }
  curves <- lapply(curves, drawable)

  if (is.null(ylab)) {
    side <- if (maximised) "below" else "above"
    ylab <- if (gap && built_in) {
      sprintf("Fitness %s the exact optimum", side)
    } else if (gap) {
      sprintf("Fitness %s the optimum", side)
    } else if (built_in) {
      "Fitness (squared error)"
    } else {
      "Fitness"
    }
  }

  in_view <- if (is.null(xlim)) {
    is.finite(generation)
  } else {
    is.finite(generation) & generation >= min(xlim) & generation <= max(xlim)
  }
  seen <- unlist(lapply(curves, `[`, in_view))
  seen <- seen[!is.na(seen)]
  best_lines <- intersect(names(curves), c("best_so_far", "best"))
  best_seen <- unlist(lapply(curves[best_lines], `[`, in_view))
  best_seen <- best_seen[!is.na(best_seen)]
  # The optimum alone, beside generations whose lines cannot be drawn, is
  # no convergence plot.
  if (!length(show) || !any(in_view) || (length(curves) && !length(seen))) {
    reason <- nothing_to_draw(show, generation, in_view, gap, on_log, xlim,
                              x_axis)
    message(reason)
    graphics::plot.new()
    graphics::title(main = main)
    graphics::box()
    graphics::text(0.5, 0.5, reason)
    return(invisible(x))
  }
  if ("optimum" %in% show) {
    seen <- c(seen, optimum)
    best_seen <- c(best_seen, optimum)
  }
  if (is.null(xlim)) xlim <- range(generation[in_view])
  if (is.null(ylim)) ylim <- fitted_range(best_seen, seen, on_log)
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
  if (length(restarts)) {
    graphics::abline(v = restarts, col = restart_style$col, lty = restart_style$lty)
  }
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
    entries <- list(
      legend = labels, col = col,
      lty = ifelse(type == "p" & show != "optimum", NA, lty), lwd = lwd,
      pch = ifelse(with_points, if (is.null(points$pch)) 1 else points$pch, NA)
    )
    if (length(restarts)) {
      entries <- Map(c, entries, list("restart", restart_style$col,
                                      restart_style$lty, 1, NA))
    }
    if (identical(legend, "auto")) {
      drawn <- curves[intersect(show, names(curves))]
      legend <- free_corner(entries, generation, drawn,
                            if ("optimum" %in% show) optimum, log)
    }
    do.call(graphics::legend, c(list(legend, bty = "n"), entries))
  }
  invisible(x)
}

restart_style <- list(col = "grey50", lty = 3)

# The y range: all of the best lines and the optimum, which are what a
# convergence plot is read for, widened toward the mean and the median by at
# most the best lines' own span (a decade on a log axis if they are flat).
fitted_range <- function(best, all, on_log) {
  if (!length(best)) return(range(all))
  scale <- if (on_log) log10 else identity
  back <- if (on_log) function(v) 10^v else identity
  core <- range(scale(best))
  spread <- diff(core)
  if (spread == 0) spread <- if (on_log) 1 else max(abs(core[1]) / 10, 1)
  wide <- range(scale(all))
  back(c(max(wide[1], core[1] - spread), min(wide[2], core[2] + spread)))
}

# Of the legend's usual places, the one whose box covers the fewest points
# of the lines (each segment sampled finely, so that a line crossing the
# box counts even between its points); the first such place in the list,
# the top right, on a tie.
free_corner <- function(entries, x, curves, optimum, log) {
  places <- c("topright", "topleft", "bottomright", "bottomleft", "top",
              "bottom", "right", "left")
  usr <- graphics::par("usr")
  to_usr <- function(v, axis) if (grepl(axis, log, fixed = TRUE)) log10(v) else v
  grid <- seq(usr[1], usr[2], length.out = 400L)
  xs <- to_usr(x, "x")
  px <- py <- numeric()
  for (y in curves) {
    ys <- to_usr(y, "y")
    keep <- is.finite(xs) & is.finite(ys)
    if (sum(keep) >= 2L) {
      inside <- grid[grid >= min(xs[keep]) & grid <= max(xs[keep])]
      px <- c(px, xs[keep], inside)
      py <- c(py, ys[keep], stats::approx(xs[keep], ys[keep], inside,
                                          ties = "ordered")$y)
    } else if (sum(keep) == 1L) {
      px <- c(px, xs[keep])
      py <- c(py, ys[keep])
    }
  }
  if (!is.null(optimum)) {
    px <- c(px, grid)
    py <- c(py, rep(to_usr(optimum, "y"), length(grid)))
  }
  covered <- vapply(places, function(place) {
    box <- do.call(graphics::legend, c(list(place, bty = "n", plot = FALSE),
                                       entries))$rect
    sum(px >= box$left & px <= box$left + box$w &
          py <= box$top & py >= box$top - box$h)
  }, 0)
  places[which.min(covered)]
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

nothing_to_draw <- function(show, generation, in_view, gap, on_log, xlim,
                            x_axis = "generation") {
  if (!length(show)) {
    return("Nothing to draw: this plot cannot show the optimum on its own.")
  }
  if (!any(in_view) && is.null(xlim)) {
    return(sprintf("Nothing to draw: no generation has a finite %s.",
                   if (x_axis == "generation") "number" else "count of evaluations"))
  }
  if (!any(in_view)) {
    return(sprintf("Nothing to draw: no generation between %s and %s.",
                   format(min(xlim)), format(max(xlim))))
  }
  shown <- range(generation[in_view])
  where <- if (shown[1] == shown[2]) {
    sprintf("generation %s", format(shown[1]))
  } else {
    sprintf("generations %s to %s", format(shown[1]), format(shown[2]))
  }
  if (gap && on_log) {
    sprintf(paste("Nothing to draw: no fitness above the optimum in %s,",
                  "which a log axis could show."), where)
  } else {
    sprintf("Nothing to draw: no finite fitness in %s.", where)
  }
}
