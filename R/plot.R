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
#' @order 4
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
    velmo_abort(paste("`gap = TRUE` needs the optimum, which this run does not know:",
                      "it used a fitness function of its own and no `optimum`."), "argument")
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
