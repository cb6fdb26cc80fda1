# Argument checks shared by the exported functions. The compiled routines
# take whatever R can coerce (NA becomes NA_INTEGER, 2.9 becomes 2, a negative
# count reaches R's allocator), so these checks catch what a user most likely
# got wrong and say so in terms of the argument they wrote.

is_single_number <- function(x) {
  is.numeric(x) && length(x) == 1L && is.null(dim(x)) && !is.na(x)
}

# A count that the compiled routines receive as a C int.
check_count <- function(x, arg, min = 0) {
  expected <- if (min == 0) {
    "a single non-negative whole number"
  } else if (min == 1) {
    "a single positive whole number"
  } else {
    sprintf("a single whole number of at least %d", min)
  }
  if (!is_single_number(x) || !is.finite(x) || x != round(x) || x < min) {
    abort_arg(arg, expected, x)
  }
  if (x > .Machine$integer.max) {
    abort_arg(arg, sprintf("a whole number no larger than %d",
                           .Machine$integer.max), x)
  }
  invisible(x)
}

# A probability per gene. Outside 0..1 the compiled routine would still run
# (mutating every gene or none), but such a value is far more likely a slip,
# such as 10 meant as 10%.
check_rate <- function(x, arg) {
  if (!is_single_number(x) || x < 0 || x > 1) {
    abort_arg(arg, "a single number between 0 and 1", x)
  }
  invisible(x)
}

check_numeric_matrix <- function(x, arg) {
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    hint <- if (is.data.frame(x)) "Convert it with `as.matrix()`."
    abort_arg(arg, "a numeric matrix", x, hint)
  }
  invisible(x)
}

check_numeric_vector <- function(x, arg) {
  if (!is.numeric(x)) abort_arg(arg, "a numeric vector", x)
  invisible(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort_arg(arg, "`TRUE` or `FALSE`", x)
  }
  invisible(x)
}

check_not_above <- function(x, arg, limit, limit_arg) {
  if (x > limit) {
    velmo_abort(sprintf("`%s` must be at most `%s` (%s), not %s.", arg, limit_arg,
                        format(limit), format(x)), "argument")
  }
  invisible(x)
}

check_function <- function(x, arg) {
  if (!is.null(x) && !is.function(x)) {
    abort_arg(arg, "`NULL` or a function", x)
  }
  invisible(x)
}

# Reference data seeds the first population gene by gene, so every gene needs
# a sample and every value must be one an individual could sensibly hold.
# Missing values are the business of a fitness of the user's own, which may
# know what to do with them; the built-in squared error cannot.
#
# Returns the data's smallest and largest values (of those not missing),
# invisibly: the later checks and the steps' units need them, and data that
# may be large is read for them only once.
check_reference_data <- function(x, allow_missing = FALSE) {
  check_numeric_matrix(x, "reference_data")
  if (nrow(x) == 0L || ncol(x) == 0L) {
    velmo_abort(sprintf(paste0("`reference_data` must have at least one gene (row) ",
                               "and one sample (column), not %d x %d."),
                        nrow(x), ncol(x)), "argument")
  }
  if (allow_missing) {
    extremes <- value_range(x)
    # Read from the extremes, without a logical copy of the data: only
    # missing values leave none (Inf, -Inf), an infinite one is an extreme.
    if (extremes[[1L]] > extremes[[2L]]) {
      velmo_abort("`reference_data` holds only missing values.")
    }
    if (extremes[[1L]] == -Inf || extremes[[2L]] == Inf) {
      velmo_abort("`reference_data` must not contain infinite values.")
    }
    return(invisible(extremes))
  }
  extremes <- c(min(x), max(x))
  check_finite(x, "reference_data", extremes)
  invisible(extremes)
}

# The smallest and largest values of `x` that are not missing (Inf and -Inf
# where all are), one pass each and no temporary the size of `x`.
value_range <- function(x) {
  suppressWarnings(c(min(x, na.rm = TRUE), max(x, na.rm = TRUE)))
}

# `extremes`, where the caller has them, are c(min(x), max(x)).
check_finite <- function(x, arg, extremes = NULL) {
  # The usual case is settled by the extremes, without a logical copy of
  # data that may be large: min() and max() are NA or NaN where any value
  # is missing, and infinite where any is.
  if (length(x) == 0L || all(is.finite(extremes %||% c(min(x), max(x))))) {
    return(invisible(x))
  }
  bad <- sum(!is.finite(x))
  if (bad > 0) {
    velmo_abort(sprintf(paste0("`%s` must contain only finite values, ",
                               "but %d %s missing or infinite."),
                        arg, bad, if (bad == 1) "value is" else "values are"), "argument")
  }
  invisible(x)
}

# Individuals are rows with one value per gene, the genes being the rows of
# the reference data. A population with extra columns would be scored on
# its first columns only, silently, so the shapes must agree exactly, and so
# must the gene names where both sides carry them.
check_gene_columns <- function(x, arg, genes, gene_names, genes_arg) {
  if (ncol(x) != genes) {
    velmo_abort(sprintf(paste0("`%s` must have one column per gene of `%s` (%d), ",
                               "not %d."),
                        arg, genes_arg, genes, ncol(x)), "argument")
  }
  names <- colnames(x)
  if (!is.null(names) && !is.null(gene_names) && !identical(names, gene_names)) {
    at <- which(names != gene_names | is.na(names) != is.na(gene_names))[1]
    velmo_abort(sprintf(paste0("The column names of `%s` must be the gene names of ",
                               "`%s`, in the same order: column %d is \"%s\" where ",
                               "\"%s\" is expected. Reorder the columns (e.g. ",
                               "`%s[, %s(%s)]`) or drop their names."),
                        arg, genes_arg, at, names[at], gene_names[at], arg,
                        if (genes_arg == "reference_data") "rownames" else "colnames",
                        genes_arg), "argument")
  }
  invisible(x)
}

# Matrices reach the compiled routines as double storage, so no coercion can
# fail (or warn) while the routine converts its arguments.
as_double_matrix <- function(x) {
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}
