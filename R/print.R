#' @rdname velmo-methods
#' @param digits The significant digits of the genes' values shown, as for
#'   [print.default()].
#' @order 1
#' @export
print.velmo <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_run(x, "x", c(print_fields, "best"))
  check_digits(digits)
  s <- x$settings
  cat(sprintf("<velmo> %s of %s over %s%s\n",
              plural(x$generations, "generation"),
              plural(s$population_size, "individual"),
              plural(s$genes, "gene"),
              describe_final_size(NROW(x$population), s$population_size)))
  if (!identical(x$stopped, "generations")) {
    cat(capitalise(describe_stop(x$stopped, s)), "\n", sep = "")
  }
  gap <- describe_gap(x$best_fitness, run_optimum(x))
  cat(sprintf("Best fitness %s (generation %s)%s\n",
              format_fitness(x$best_fitness), format_count(x$best_generation),
              if (is.null(gap)) "" else paste0(", ", gap)))
  failed <- if (is.list(x$search_state)) x$search_state$failed
  if (is_single_number(failed) && failed > 0) {
    cat(sprintf("%s failed, scored as worst (`on_error = \"worst\"`)\n",
                plural(failed, "evaluation")))
  }
  cat("Best individual:\n")
  cat(format_genes(run_coef(x), digits), sep = "\n")
  cat(sprintf("Elapsed %s\n", format_seconds(x$elapsed)))
  invisible(x)
}

#' @rdname velmo-methods
#' @order 2
#' @export
summary.velmo <- function(object, ...) {
  check_run(object, "object", c(print_fields, summary_fields, "best"))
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
      solution = solution_table(run_coef(object), object$settings),
      final_fitness = c(min = min(final), median = stats::median(final),
                        mean = mean(final), max = max(final)),
      last_step = last_step(object$history),
      evaluations = object$evaluations %||% NA_real_,
      restarts = sum(object$history$restart %in% 1),
      final_size = NROW(object$population),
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
#' @order 3
#' @export
print.summary.velmo <- function(x, digits = max(3L, getOption("digits") - 3L),
                                ...) {
  check_digits(digits)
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
    genes <- if (is.data.frame(x$solution)) as.character(x$solution$gene)
    field("Box", describe_box(s$lower, s$upper, genes))
  }
  kind <- switch(x$fitness,
    "built-in" = "squared error against the reference data",
    objective = "user function of one individual",
    "user function"
  )
  if (isTRUE(s$maximise)) kind <- paste0(kind, ", maximised")
  if (isTRUE(x$cluster)) kind <- paste0(kind, ", computed on a cluster")
  field("Fitness", kind)
  # A steady run places each arrival over the worst only if it is better,
  # so it replaces no fixed number, and keeps its best by that rule, not by
  # elitism.
  steady <- identical(s$schedule, "steady")
  replaced <- if (steady) "" else sprintf(", %s replaced", format_count(s$num_replaced))
  field("Population", sprintf("%s, %s, %s offspring%s%s",
                              plural(s$population_size, "individual"),
                              plural(s$num_parents, "parent"),
                              format_count(s$num_offspring), replaced,
                              describe_final_size(x$final_size, s$population_size)))
  field("Mutation", sprintf("rate %s, %s", format(s$mutation_rate),
                            describe_step(s$mutation_sd, x$last_step)))
  if (steady) {
    field("Schedule", sprintf(paste0(
      "steady: each individual placed as it arrives, over the worst if ",
      "better; a generation is %s arrivals"),
      format_count(min(s$num_replaced, s$population_size))))
  }
  elitism <- if (is.null(s$elitism)) 0 else s$elitism
  if (!steady) field("Elitism", if (elitism > 0) {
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

  field("Best fitness", sprintf("%s, found in generation %s",
                                format_fitness(x$best_fitness),
                                format_count(x$best_generation)))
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
        sprintf(" (%s)", format_relative_gap(abs(x$relative_gap)))
      }
      field(if (x$gap < 0) "Below optimum" else "Above optimum",
            paste0(format_gap(abs(x$gap), x$best_fitness), relative))
    }
  }
  cat("\n")

  # A summary made by an earlier version has no solution table.
  if (is.data.frame(x$solution)) {
    print_solution(x$solution, digits)
    cat("\n")
  }

  cat("Fitness of the final population:\n")
  values <- format_fitness(x$final_fitness)
  labels <- c("Min.", "Median", "Mean", "Max.")
  width <- pmax(nchar(values), nchar(labels))
  cat(paste(sprintf("%*s", width, labels), collapse = " "), "\n", sep = "")
  cat(paste(sprintf("%*s", width, values), collapse = " "), "\n", sep = "")
  invisible(x)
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
    format_relative_gap(relative)
  }
  sprintf("%s %s the optimum", amount, where)
}

describe_stop <- function(stopped, settings) {
  # A run edited by hand may lack the setting that stopped it.
  figure <- function(text, value, format) {
    if (is.null(value)) "" else sprintf(text, format(value))
  }
  switch(
    stopped,
    generations = "all generations run",
    patience = paste0("stopped early: no improvement",
                      figure(" for %s", settings$patience,
                             function(n) plural(n, "generation"))),
    target = paste0("stopped at the target fitness",
                    figure(" of %s", settings$target, format_fitness)),
    monitor = "stopped by the monitor",
    evaluations = paste0("stopped within the budget",
                         figure(" of %s evaluations", settings$max_evaluations,
                                format_count)),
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

#' @rdname velmo-methods
#' @order 5
#' @export
coef.velmo <- function(object, ...) {
  check_run(object, "object", "best")
  run_coef(object)
}

# print() and summary() show this many genes of the best individual: enough
# to read a small fit off the screen, few enough that a run over thousands
# of genes still prints in a few lines. coef() gives them all.
shown_genes <- 12L

# The best individual as a plain named vector. Genes without a name are
# named by their position, as coef() of a model names every coefficient.
run_coef <- function(x) {
  best <- x$best
  labels <- names(best)
  values <- as.double(best)
  if (is.null(labels)) labels <- rep("", length(values))
  unnamed <- is.na(labels) | labels == ""
  labels[unnamed] <- paste0("gene", which(unnamed))
  names(values) <- labels
  values
}

# One value to `digits` significant digits, each on its own scale: the genes
# of a fit are often of different magnitudes.
format_value <- function(x, digits) {
  vapply(x, function(value) format(value, digits = digits), "",
         USE.NAMES = FALSE)
}

# Names over values, right-aligned in columns, as print() shows a named
# vector, but without its trailing spaces, and wrapped at `width`.
format_genes <- function(values, digits, width = getOption("width")) {
  shown <- values[seq_len(min(length(values), shown_genes))]
  text <- format_value(shown, digits)
  labels <- names(shown)
  cells <- pmax(nchar(text, type = "width"), nchar(labels, type = "width"))
  lines <- character()
  first <- 1L
  while (first <= length(shown)) {
    last <- first
    used <- cells[first]
    while (last < length(shown) && used + 1L + cells[last + 1L] <= width - 1L) {
      last <- last + 1L
      used <- used + 1L + cells[last]
    }
    row <- first:last
    lines <- c(lines,
               paste(pad_left(labels[row], cells[row]), collapse = " "),
               paste(pad_left(text[row], cells[row]), collapse = " "))
    first <- last + 1L
  }
  c(lines, more_genes(length(values)))
}

more_genes <- function(genes) {
  if (genes <= shown_genes) return(NULL)
  more <- genes - shown_genes
  sprintf("... and %s more %s: coef() gives them all", format_count(more),
          if (more == 1) "gene" else "genes")
}

pad_left <- function(text, width) {
  paste0(strrep(" ", pmax(width - nchar(text, type = "width"), 0L)), text)
}

pad_right <- function(text, width) {
  paste0(text, strrep(" ", pmax(width - nchar(text, type = "width"), 0L)))
}

# The best individual with its box, gene by gene. A value within 1e-4 of its
# box's width from a bound is on it: the fold that keeps steps inside the
# box rarely lands a value exactly on a bound, but leaves the best of a run
# whose optimum lies on a bound (or beyond) that close to it.
solution_table <- function(values, settings) {
  n <- length(values)
  lower <- as.double(settings$lower %||% rep(NA_real_, n))
  upper <- as.double(settings$upper %||% rep(NA_real_, n))
  tolerance <- 1e-4 * (upper - lower)
  tolerance[!is.finite(tolerance)] <- 0
  near <- function(bound) {
    on <- abs(values - bound) <= tolerance
    !is.na(on) & on
  }
  at_bound <- rep(NA_character_, n)
  at_bound[near(upper)] <- "upper"
  at_bound[near(lower)] <- "lower"
  data.frame(gene = names(values), value = unname(values), lower = lower,
             upper = upper, at_bound = at_bound, stringsAsFactors = FALSE)
}

print_solution <- function(solution, digits) {
  cat("Best individual:\n")
  values <- stats::setNames(solution$value, solution$gene)
  if (all(is.na(solution$lower))) {
    cat(format_genes(values, digits), sep = "\n")
    return(invisible())
  }
  rows <- seq_len(min(nrow(solution), shown_genes))
  columns <- list(
    value = format_value(solution$value[rows], digits),
    lower = format_value(solution$lower[rows], digits),
    upper = format_value(solution$upper[rows], digits)
  )
  cells <- lapply(names(columns), function(name) {
    text <- c(name, columns[[name]])
    pad_left(text, max(nchar(text, type = "width")))
  })
  genes <- c("", solution$gene[rows])
  mark <- c("", ifelse(is.na(solution$at_bound[rows]), "",
                       paste("at the", solution$at_bound[rows], "bound")))
  lines <- paste(pad_right(genes, max(nchar(genes, type = "width"))),
                 cells[[1]], cells[[2]], cells[[3]], mark)
  cat(sub(" +$", "", lines), more_genes(nrow(solution)), sep = "\n")
  invisible()
}

# The box in one line: one range for all genes; each gene's own range for
# a few genes; otherwise the range of the lower bounds and of the upper
# bounds, each said for what it is (the table of the best individual shows
# each gene's own).
describe_box <- function(lower, upper, genes = NULL) {
  bound <- function(x) format(signif(x, 4))
  spread <- function(x) {
    if (all(x == x[1])) bound(x[1]) else sprintf("%s to %s", bound(min(x)), bound(max(x)))
  }
  count <- plural(length(lower), "gene")
  if (all(lower == lower[1]) && all(upper == upper[1])) {
    return(sprintf("%s, each in [%s, %s]", count, bound(lower[1]), bound(upper[1])))
  }
  if (length(lower) <= few_box_genes) {
    if (is.null(genes) || length(genes) != length(lower)) {
      genes <- paste0("gene", seq_along(lower))
    }
    ranges <- sprintf("%s in [%s, %s]", genes, vapply(lower, bound, ""),
                      vapply(upper, bound, ""))
    return(sprintf("%s: %s", count, paste(ranges, collapse = ", ")))
  }
  sprintf("%s, bounds per gene: lower bounds %s, upper bounds %s", count,
          spread(lower), spread(upper))
}

few_box_genes <- 4L

check_digits <- function(digits) {
  if (!is_single_number(digits) || !is.finite(digits) || digits < 1 ||
      digits > 22 || digits != round(digits)) {
    abort_arg("digits", "a whole number from 1 to 22", digits)
  }
  invisible(digits)
}

# A run is read as velmo() made it, but a run edited by hand, or read from a
# file some other program wrote, may lack an element or hold one of another
# type. Each method checks the elements it reads, so that such a run meets
# an error that names the element, never one from deep inside R.
check_run <- function(x, arg, fields) {
  if (!is.list(x) || is.data.frame(x)) {
    velmo_abort(sprintf("`%s` must be a run made by `velmo()`, a list, not %s.",
                        arg, describe_value(unclass(x))), "argument")
  }
  for (field in fields) {
    path <- strsplit(field, "$", fixed = TRUE)[[1]]
    value <- x
    for (name in path) value <- if (is.list(value)) value[[name, exact = TRUE]]
    expected <- run_fields[[field]](value, x)
    if (!is.null(expected)) {
      velmo_abort(sprintf(
        "`%s` is not a whole velmo run: `%s$%s` must be %s, not %s.",
        arg, arg, field, expected, describe_value(value)
      ), "argument")
    }
  }
  invisible(x)
}

is_number <- function(v) {
  is.numeric(v) && length(v) == 1L && is.null(dim(v))
}

is_count_value <- function(v) {
  is_number(v) && is.finite(v) && v >= 0 && v == round(v)
}

is_numbers <- function(v) {
  is.numeric(v) && length(v) >= 1L && !is.object(v)
}

is_string <- function(v) {
  is.character(v) && length(v) == 1L && !is.na(v)
}

is_seconds <- function(v) {
  units <- c("secs", "mins", "hours", "days", "weeks")
  is.double(v) && length(v) == 1L &&
    (!inherits(v, "difftime") || isTRUE(attr(v, "units") %in% units))
}

# The test of an element whose value `test` accepts (or that may be NULL,
# where `null`), in the form run_fields holds.
run_element <- function(test, expected, null = FALSE) {
  if (null) expected <- paste(expected, "or `NULL`")
  function(v, run) {
    if (!(null && is.null(v)) && !test(v)) expected
  }
}

a_number <- function(null = FALSE) run_element(is_number, "a single number", null)
a_count <- function(null = FALSE) run_element(is_count_value, "a whole number", null)
a_string <- function(null = FALSE) run_element(is_string, "a single string", null)

# Each test returns NULL for a value the methods can read, else what it
# must be. `run` is the whole run, for elements that must agree.
run_fields <- list(
  best = run_element(is_numbers, "a numeric vector of one value per gene"),
  best_fitness = a_number(),
  best_generation = a_number(),
  generations = a_count(),
  optimum = a_number(null = TRUE),
  evaluations = a_number(null = TRUE),
  stopped = a_string(),
  elapsed = run_element(is_seconds, "a single number of seconds or a time difference"),
  fitness = run_element(is_numbers, "a numeric vector"),
  history = function(v, run) history_field(v),
  settings = run_element(is.list, "a list"),
  "settings$population_size" = a_count(),
  "settings$genes" = a_count(),
  "settings$num_parents" = a_count(),
  "settings$num_offspring" = a_count(),
  "settings$num_replaced" = a_count(),
  "settings$elitism" = a_count(null = TRUE),
  "settings$generations" = run_element(is_single_number, "a single number"),
  "settings$mutation_rate" = a_number(),
  "settings$mutation_sd" = run_element(function(v) is_string(v) || is_numbers(v),
                                       "a numeric vector, a single string",
                                       null = TRUE),
  "settings$patience" = a_number(null = TRUE),
  "settings$target" = a_number(null = TRUE),
  "settings$max_evaluations" = a_number(null = TRUE),
  "settings$samples" = a_number(null = TRUE),
  "settings$fitness" = a_string(null = TRUE),
  "settings$lower" = function(v, run) box_field(v, run, "upper"),
  "settings$upper" = function(v, run) box_field(v, run, "lower")
)

history_field <- function(v) {
  expected <- paste("a data frame of one row per generation, with numeric",
                    "columns `generation`, `best` and `mean`")
  if (!is.data.frame(v) || length(v) == 0L) return(expected)
  rows <- lengths(unclass(v))
  if (any(rows != rows[1]) || rows[1] == 0L) return(expected)
  numeric_column <- function(column) {
    is.numeric(v[[column]]) && !is.object(v[[column]])
  }
  for (column in c("generation", "best", "mean")) {
    if (!numeric_column(column)) return(expected)
  }
  for (column in c("median", "best_so_far", "step", "evaluations", "restart")) {
    if (!is.null(v[[column]]) && !numeric_column(column)) {
      return(sprintf("%s, and a numeric column `%s` if any", expected, column))
    }
  }
  NULL
}

# Both bounds or neither, one per gene of the best individual.
box_field <- function(v, run, other) {
  expected <- sprintf(paste("`NULL` or a numeric vector of one bound per gene",
                            "of `best`, as `settings$%s` is"), other)
  given <- !is.null(v)
  if (given != !is.null(run$settings[[other]])) return(expected)
  if (given && (!is_numbers(v) || length(v) != length(run$best) ||
                anyNA(v))) {
    return(expected)
  }
  NULL
}

print_fields <- c("settings", "settings$population_size", "settings$genes",
                  "settings$patience", "settings$target",
                  "settings$max_evaluations", "generations", "stopped",
                  "best_fitness", "optimum", "best_generation", "elapsed")
summary_fields <- c("fitness", "history", "evaluations",
                    "settings$num_parents", "settings$num_offspring",
                    "settings$num_replaced", "settings$elitism",
                    "settings$generations", "settings$mutation_rate",
                    "settings$mutation_sd", "settings$samples",
                    "settings$fitness", "settings$lower", "settings$upper")
plot_fields <- c("history", "optimum", "settings", "settings$fitness")

# Restarts may leave a population of another size than the first: said
# after the first size where it differs. A summary made by an earlier
# version has no final size.
describe_final_size <- function(final, first) {
  if (is.null(final) || final == first) return("")
  sprintf(" (%s in the last generation)", format_count(final))
}
