# Checks that guard the operator routines' inputs: what the compiled code
# would compute wrongly (or overflow on) rather than refuse.

check_fitness_length <- function(fitness, population) {
  if (length(fitness) != nrow(population)) {
    velmo_abort(sprintf(paste0("`fitness` must have one value per row of ",
                               "`population` (%d), not %.0f."),
                        nrow(population), as.double(length(fitness))),
                "contract")
  }
  invisible(fitness)
}

# The operators' contracts: arguments that are each fine but that the
# compiled routine would refuse together. Each is checked here first, with
# the routine's own words, so that what reaches a user is one of the
# package's errors rather than a C++ exception.

# Only rows whose fitness is below Inf can be parents, for selection() and
# for each generation of a run (which says which generation it was). The
# compiled routine checks this again: it must never trust its caller.
check_eligible_parents <- function(fitness, num_parents, generation = NULL) {
  eligible <- sum(fitness < Inf, na.rm = TRUE)
  if (eligible >= num_parents) return(invisible(fitness))
  message <- if (is.null(generation)) {
    sprintf(paste0("`num_parents` is %d but only %d of the %d rows of ",
                   "`population` have a fitness below +Inf."),
            as.integer(num_parents), eligible, length(fitness))
  } else {
    sprintf(paste0("only %d of the %d individuals of generation %d have ",
                   "a fitness below Inf, but `num_parents` is %d."),
            eligible, length(fitness), generation, num_parents)
  }
  velmo_abort(message, "contract")
}

check_parent_rows <- function(parents, num_offspring) {
  if (num_offspring > 0 && nrow(parents) == 0L && ncol(parents) > 0L) {
    velmo_abort(sprintf(paste0("`parents` is %s: it has no rows to breed %d ",
                               "offspring from."),
                        shape_text(parents), as.integer(num_offspring)),
                "contract")
  }
  invisible(parents)
}

# Called once `offspring` is known to have one column per gene.
check_replacement_rows <- function(population, offspring, num_replaced) {
  genes <- ncol(population)
  if (num_replaced <= 0 || genes == 0L) return(invisible(offspring))
  n <- as.integer(num_replaced)
  if (nrow(offspring) < n || ncol(offspring) < genes) {
    velmo_abort(sprintf(paste0("`offspring` is %s but replacing %d rows of a ",
                               "population with %d columns needs at least ",
                               "%d x %d."),
                        shape_text(offspring), n, genes, n, genes),
                "contract")
  }
  if (nrow(population) == 0L) {
    velmo_abort(sprintf(paste0("`population` is %s: it has no rows for %d ",
                               "offspring to replace."),
                        shape_text(population), n), "contract")
  }
  invisible(offspring)
}

check_reference_samples <- function(reference_data, population_size) {
  if (population_size > 0 && nrow(reference_data) > 0L &&
      ncol(reference_data) == 0L) {
    velmo_abort(sprintf(paste0("`reference_data` is %s: it has no samples to ",
                               "draw a population of %d from."),
                        shape_text(reference_data),
                        as.integer(population_size)), "contract")
  }
  invisible(reference_data)
}

shape_text <- function(x) sprintf("%d x %d", nrow(x), ncol(x))

# A compiled operator's call. What no check can foresee, memory that cannot
# be had, still reaches the user as one of the package's errors, with the
# routine's message and its condition as `parent`.
call_operator <- function(expr) {
  tryCatch(expr, error = function(e) {
    velmo_abort(conditionMessage(e), if (is_memory_error(e)) "memory" else "contract",
                parent = e)
  })
}

# The compiled squared error adds genes x samples squared differences per
# individual. Every value an individual holds comes from the data (or lies
# between data values, or a few mutation steps beyond them), so with values
# up to M in absolute value each difference is below about 2M and the sum
# below 4 M^2 genes samples. Past the limit the sums overflow to Inf, and a
# run that cannot rank its individuals fails far from its cause. A factor of
# 4 in the limit leaves room for drift beyond the data.
check_squared_error_range <- function(x, arg, genes, samples,
                                      largest = max(-min(x), max(x))) {
  limit <- sqrt(.Machine$double.xmax / (4 * as.double(genes) * samples)) / 4
  if (largest > limit) {
    velmo_abort(sprintf(paste0("`%s` holds values as large as %s in absolute value, ",
                               "but with %d genes x %d samples the squared error ",
                               "overflows for values beyond about %s. Rescale the ",
                               "data, e.g. divide it by a power of ten."),
                        arg, format(largest, digits = 3), genes, samples,
                        format(limit, digits = 3)), "argument")
  }
  invisible(x)
}

# The mirror image: when every value of the data (and of a given first
# population) is tiny, every squared difference is below the smallest
# normal double, and the sums lose their digits or become 0 altogether, so
# that a random population would look as if it were at the optimum.
check_squared_error_underflow <- function(reference_data, initial_population = NULL,
                                          largest = max(-min(reference_data),
                                                        max(reference_data))) {
  if (!is.null(initial_population)) {
    largest <- max(largest, -min(initial_population), max(initial_population))
  }
  limit <- sqrt(.Machine$double.xmin) / 2
  if (largest > 0 && largest < limit) {
    arg <- if (is.null(initial_population)) {
      "`reference_data` holds"
    } else {
      "`reference_data` and `initial_population` hold"
    }
    velmo_abort(sprintf(paste0(
      "%s no value larger than %s in absolute value, but the squared ",
      "error underflows (its squared differences fall below the smallest ",
      "normal double and end up as 0) for data below about %s. Rescale ",
      "the data, e.g. multiply it by a power of ten."),
      arg, format(largest, digits = 3), format(limit, digits = 3)))
  }
  invisible(reference_data)
}

# Crossover averages two genes as (a + b) / 2, which overflows for values
# beyond half the largest double, whatever the fitness.
check_crossover_range <- function(x, arg, largest = max(abs(x), na.rm = TRUE)) {
  limit <- .Machine$double.xmax / 4
  if (largest > limit) {
    velmo_abort(sprintf(paste0("`%s` holds values as large as %s in absolute value; ",
                               "crossover's sums overflow beyond about %s. Rescale ",
                               "the data."),
                        arg, format(largest, digits = 3), format(limit, digits = 3)), "argument")
  }
  invisible(x)
}
