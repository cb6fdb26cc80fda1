# Checks that guard the operator routines' inputs: what the compiled code
# would compute wrongly (or overflow on) rather than refuse.

check_fitness_length <- function(fitness, population) {
  if (length(fitness) != nrow(population)) {
    stop(sprintf(paste0("`fitness` must have one value per row of ",
                        "`population` (%d), not %.0f."),
                 nrow(population), as.double(length(fitness))), call. = FALSE)
  }
  invisible(fitness)
}

# The compiled squared error adds genes x samples squared differences per
# individual. Every value an individual holds comes from the data (or lies
# between data values, or a few mutation steps beyond them), so with values
# up to M in absolute value each difference is below about 2M and the sum
# below 4 M^2 genes samples. Past the limit the sums overflow to Inf, and a
# run that cannot rank its individuals fails far from its cause. A factor of
# 4 in the limit leaves room for drift beyond the data.
check_squared_error_range <- function(x, arg, genes, samples) {
  largest <- max(-min(x), max(x))
  limit <- sqrt(.Machine$double.xmax / (4 * as.double(genes) * samples)) / 4
  if (largest > limit) {
    stop(sprintf(paste0("`%s` holds values as large as %s in absolute value, ",
                        "but with %d genes x %d samples the squared error ",
                        "overflows for values beyond about %s. Rescale the ",
                        "data, e.g. divide it by a power of ten."),
                 arg, format(largest, digits = 3), genes, samples,
                 format(limit, digits = 3)), call. = FALSE)
  }
  invisible(x)
}

# The mirror image: when every value of the data (and of a given first
# population) is tiny, every squared difference is below the smallest
# normal double, and the sums lose their digits or become 0 altogether, so
# that a random population would look as if it were at the optimum.
check_squared_error_underflow <- function(reference_data, initial_population = NULL) {
  largest <- max(-min(reference_data), max(reference_data))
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
check_crossover_range <- function(x, arg) {
  largest <- max(abs(x), na.rm = TRUE)
  limit <- .Machine$double.xmax / 4
  if (largest > limit) {
    stop(sprintf(paste0("`%s` holds values as large as %s in absolute value; ",
                        "crossover's sums overflow beyond about %s. Rescale ",
                        "the data."),
                 arg, format(largest, digits = 3), format(limit, digits = 3)),
         call. = FALSE)
  }
  invisible(x)
}
