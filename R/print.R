#' @rdname velmo-methods
#' @order 1
#' @export
print.velmo <- function(x, ...) {
  s <- x$settings
  cat(sprintf("<velmo> %s of %s over %s%s\n",
              plural(x$generations, "generation"),
              plural(s$population_size, "individual"),
              plural(s$genes, "gene"), final_size(x)))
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
#' @order 2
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
      final_size = final_size(object),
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
  field("Population", sprintf("%s, %s, %s offspring, %s replaced%s",
                              plural(s$population_size, "individual"),
                              plural(s$num_parents, "parent"),
                              format_count(s$num_offspring),
                              format_count(s$num_replaced), x$final_size))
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
        sprintf(" (%s)", format_relative_gap(abs(x$relative_gap)))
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

# Restarts may leave a population of another size than the first: said
# after the first size where it differs.
final_size <- function(x) {
  n <- NROW(x$population)
  if (n == x$settings$population_size) return("")
  sprintf(" (%s in the last generation)", format_count(n))
}
