# Argument checks shared by the exported functions. The compiled routines
# take whatever R can coerce (NA becomes NA_INTEGER, 2.9 becomes 2, a negative
# count reaches R's allocator), so these checks catch what a user most likely
# got wrong and say so in terms of the argument they wrote.

abort_arg <- function(arg, expected, x, hint = NULL) {
  message <- sprintf("`%s` must be %s, not %s.", arg, expected,
                     describe_value(x))
  stop(paste(c(message, hint), collapse = " "), call. = FALSE)
}

# An error of the package's own class, for checks that are not about a
# single argument's type or shape.
velmo_abort <- function(message, class = NULL) {
  stop(structure(class = c(class, "velmo_error", "error", "condition"),
                 list(message = message, call = NULL)))
}

velmo_warn <- function(message) {
  warning(structure(class = c("velmo_warning", "warning", "condition"),
                    list(message = message, call = NULL)))
}

# A short description of a value for error messages: the value itself when it
# is a single atomic element, otherwise its kind and shape.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return("a data frame")
  if (is.function(x)) return("a function")
  # A factor's printed level is not the number R would compute with.
  if (is.factor(x)) return(sprintf("a factor of length %d", length(x)))
  if (is.matrix(x)) {
    return(with_article(sprintf("%s matrix", type_name(x))))
  }
  if (is.atomic(x) && length(x) == 1L && is.null(dim(x))) {
    if (is.na(x) && !is.nan(x)) return("NA")
    if (is.character(x)) return(sprintf("the string \"%s\"", x))
    return(format(x, digits = 15))
  }
  if (is.atomic(x)) {
    return(with_article(sprintf("%s vector of length %d", type_name(x),
                                length(x))))
  }
  sprintf("an object of class <%s>", paste(class(x), collapse = "/"))
}

with_article <- function(phrase) {
  paste(if (grepl("^[aeiou]", phrase)) "an" else "a", phrase)
}

type_name <- function(x) {
  switch(typeof(x), double = "double", integer = "integer",
         logical = "logical", character = "character", complex = "complex",
         raw = "raw", typeof(x))
}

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
    stop(sprintf("`%s` must be at most `%s` (%s), not %s.", arg, limit_arg,
                 format(limit), format(x)), call. = FALSE)
  }
  invisible(x)
}

check_patience <- function(x) {
  ok <- is_single_number(x) && x >= 1 && (is.infinite(x) || x == round(x))
  if (!ok) abort_arg("patience", "a single positive whole number or `Inf`", x)
  invisible(x)
}

# A run with no finite limit on its generations needs another rule to end it.
check_generations <- function(x, patience, target, max_evaluations = Inf) {
  if (identical(as.double(x), Inf)) {
    if (is.finite(patience) || is.finite(target) || is.finite(max_evaluations)) {
      return(invisible(x))
    }
    abort_arg("generations", "a single non-negative whole number", x,
              paste("It can be `Inf` only when `patience`, `target` or",
                    "`max_evaluations` is finite."))
  }
  check_count(x, "generations")
}

# The target is in the user's own sign: a run that maximises stops once its
# best is at or above it, and `Inf` is then the value that never stops it.
check_target <- function(x, maximise = FALSE) {
  never <- if (maximise) Inf else -Inf
  if (!is_single_number(x) || identical(as.double(x), -never)) {
    abort_arg("target", sprintf("a single number below `%s` (or `%s` for none)",
                                if (maximise) "-Inf" else "Inf",
                                if (maximise) "Inf" else "-Inf"), x)
  }
  invisible(x)
}

check_budget <- function(x) {
  if (!is_single_number(x) || x < 1 || (is.finite(x) && x != round(x))) {
    abort_arg("max_evaluations", "a single positive whole number or `Inf`", x)
  }
  invisible(x)
}

# Bounds of the search box: numbers, finite, one per gene (single numbers
# recycled), lower <= upper, and names that agree with the genes'. Returns
# NULL for no box, or list(lower, upper) as double vectors named by the genes.
check_box <- function(lower, upper, genes, gene_names) {
  if (is.null(lower) && is.null(upper)) return(NULL)
  if (is.null(lower) || is.null(upper)) {
    velmo_abort(sprintf("`%s` is given without `%s`: a box needs both bounds.",
                        if (is.null(lower)) "upper" else "lower",
                        if (is.null(lower)) "lower" else "upper"))
  }
  bounds <- list(lower = lower, upper = upper)
  for (arg in names(bounds)) {
    x <- bounds[[arg]]
    if (!is.numeric(x) || is.object(x) || !is.null(dim(x)) ||
        !length(x) %in% c(1L, genes)) {
      abort_arg(arg, sprintf("a numeric vector of one value per parameter (%d) or a single number",
                             genes), x)
    }
    if (anyNA(x) || any(!is.finite(x))) {
      velmo_abort(sprintf("`%s` must hold finite numbers; element %d is %s.",
                          arg, which(!is.finite(x))[1],
                          format(x[which(!is.finite(x))[1]])))
    }
    if (!is.null(names(x)) && length(x) == genes && !is.null(gene_names) &&
        !identical(names(x), gene_names)) {
      velmo_abort(sprintf(paste0("The names of `%s` must be the parameters' names ",
                                 "(%s), in the same order."),
                          arg, paste0("\"", utils::head(gene_names, 3), "\"",
                                      collapse = ", ")))
    }
    bounds[[arg]] <- rep_len(as.double(x), genes)
  }
  above <- which(bounds$lower > bounds$upper)
  if (length(above) > 0L) {
    i <- above[1]
    velmo_abort(sprintf(paste0("`lower` must not exceed `upper`, but for ",
                               "parameter %d%s it is %s against %s."),
                        i, if (!is.null(gene_names)) sprintf(" (\"%s\")", gene_names[i]) else "",
                        format(bounds$lower[i], digits = 15),
                        format(bounds$upper[i], digits = 15)))
  }
  names(bounds$lower) <- gene_names
  names(bounds$upper) <- gene_names
  bounds
}

check_in_box <- function(x, box) {
  where <- outside_box(x, box$lower, box$upper)
  if (!is.null(where)) {
    velmo_abort(sprintf(paste0("`initial_population` must lie in the box of ",
                               "`lower` and `upper`: %s."), where))
  }
  invisible(x)
}

check_optimum <- function(x) {
  if (!is.null(x) && (!is_single_number(x) || !is.finite(x))) {
    abort_arg("optimum", "`NULL` or a single finite number", x)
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
check_reference_data <- function(x, allow_missing = FALSE) {
  check_numeric_matrix(x, "reference_data")
  if (nrow(x) == 0L || ncol(x) == 0L) {
    stop(sprintf(paste0("`reference_data` must have at least one gene (row) ",
                        "and one sample (column), not %d x %d."),
                 nrow(x), ncol(x)), call. = FALSE)
  }
  if (allow_missing) {
    if (any(is.infinite(x))) {
      velmo_abort("`reference_data` must not contain infinite values.")
    }
    if (all(is.na(x))) {
      velmo_abort("`reference_data` holds only missing values.")
    }
    return(invisible(x))
  }
  check_finite(x, "reference_data")
}

check_finite <- function(x, arg) {
  # The usual case is settled by the extremes, without a logical copy of
  # data that may be large.
  if (length(x) == 0L || (!anyNA(x) && is.finite(min(x)) && is.finite(max(x)))) {
    return(invisible(x))
  }
  bad <- sum(!is.finite(x))
  if (bad > 0) {
    stop(sprintf(paste0("`%s` must contain only finite values, ",
                        "but %d %s missing or infinite."),
                 arg, bad, if (bad == 1) "value is" else "values are"),
         call. = FALSE)
  }
  invisible(x)
}

# Individuals are rows with one value per gene, the genes being the rows of
# the reference data. A population with extra columns would be scored on
# its first columns only, silently, so the shapes must agree exactly, and so
# must the gene names where both sides carry them.
check_gene_columns <- function(x, arg, genes, gene_names, genes_arg) {
  if (ncol(x) != genes) {
    stop(sprintf(paste0("`%s` must have one column per gene of `%s` (%d), ",
                        "not %d."),
                 arg, genes_arg, genes, ncol(x)), call. = FALSE)
  }
  names <- colnames(x)
  if (!is.null(names) && !is.null(gene_names) && !identical(names, gene_names)) {
    at <- which(names != gene_names | is.na(names) != is.na(gene_names))[1]
    stop(sprintf(paste0("The column names of `%s` must be the gene names of ",
                        "`%s`, in the same order: column %d is \"%s\" where ",
                        "\"%s\" is expected. Reorder the columns (e.g. ",
                        "`%s[, %s(%s)]`) or drop their names."),
                 arg, genes_arg, at, names[at], gene_names[at], arg,
                 if (genes_arg == "reference_data") "rownames" else "colnames",
                 genes_arg),
         call. = FALSE)
  }
  invisible(x)
}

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

# Matrices reach the compiled routines as double storage, so no coercion can
# fail (or warn) while the routine converts its arguments.
as_double_matrix <- function(x) {
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

check_mutation_sd <- function(x, genes) {
  if (identical(x, "adaptive")) return(invisible(x))
  ok <- is.numeric(x) && is.null(dim(x)) && length(x) %in% c(1L, genes) &&
    !anyNA(x) && all(is.finite(x)) && all(x > 0)
  if (!ok && is.numeric(x) && is.null(dim(x)) && length(x) %in% c(1L, genes) &&
      length(x) > 1L) {
    at <- which(!(is.finite(x) & x > 0))[1]
    stop(sprintf(paste0("`mutation_sd` must hold a positive finite step for ",
                        "every gene, but its value %d (gene %d) is %s."),
                 at, at, describe_value(x[[at]])), call. = FALSE)
  }
  if (!ok) {
    expected <- if (genes == 1L) {
      "\"adaptive\" or a single positive finite number"
    } else {
      sprintf("\"adaptive\", a single positive finite number or one per gene (%d)",
              genes)
    }
    abort_arg("mutation_sd", expected, x)
  }
  invisible(x)
}

check_initial_population <- function(x, genes, gene_names, genes_arg) {
  check_numeric_matrix(x, "initial_population")
  if (nrow(x) == 0L) {
    stop("`initial_population` must have at least one row (individual).",
         call. = FALSE)
  }
  if (genes_arg != "initial_population") {
    check_gene_columns(x, "initial_population", genes, gene_names, genes_arg)
  }
  check_finite(x, "initial_population")
}

# A run can only go on against reference data of the shape and genes it was
# run on; other values would be read as if they were the same genes.
check_resume <- function(x, reference_data) {
  if (!inherits(x, "velmo") || !is.list(x) || !is.list(x$settings)) {
    abort_arg("resume", "a run returned by velmo() (or read from its checkpoint)",
              x)
  }
  check_resume_state(x)
  s <- x$settings
  if (is.null(reference_data)) {
    if (identical(s$fitness, "built-in") || !is.na(s$samples %||% NA)) {
      velmo_abort(paste0("`resume` was run on reference data: pass the same ",
                         "`reference_data` again."))
    }
    return(invisible(x))
  }
  if (!identical(c(s$genes, s$samples), dim(reference_data))) {
    stop(sprintf(paste0("`reference_data` is %d x %d, but `resume` was run ",
                        "on reference data of %d genes x %d samples."),
                 nrow(reference_data), ncol(reference_data), s$genes,
                 s$samples), call. = FALSE)
  }
  if (!identical(colnames(x$population), rownames(reference_data))) {
    stop(paste0("The row names of `reference_data` are not the gene names ",
                "`resume` was run with."), call. = FALSE)
  }
  invisible(x)
}

# What a user's fitness function returned, as the double vector the rest of
# the run works with (names and dimensions dropped).
check_fitness_value <- function(value, n) {
  if (is.object(value) && !is.factor(value) && is.atomic(value)) {
    stop(sprintf(paste0("`fitness` returned an object of class <%s> (of ",
                        "length %.0f); it must return a plain numeric vector ",
                        "with one value per individual (%d). Return the ",
                        "numbers themselves, e.g. with as.numeric()."),
                 paste(class(value), collapse = "/"),
                 as.double(length(value)), n), call. = FALSE)
  }
  if (!is.numeric(value) || is.object(value) || length(value) != n) {
    hint <- if (is.numeric(value) && length(value) == 1L && n > 1L) {
      paste0(" It looks like a function of one individual: pass it as ",
             "`objective = f` instead, and velmo() applies it to each row.")
    } else {
      ""
    }
    stop(sprintf(paste0("`fitness` returned %s; it must return a numeric ",
                        "vector with one value per individual (%d).%s"),
                 describe_value(value), n, hint), call. = FALSE)
  }
  as.vector(value, "double")
}

check_not_released <- function(prepared) {
  if (isTRUE(prepared$state$released)) {
    stop("This prepared cluster has been released; call prepare_cluster() ",
         "again.", call. = FALSE)
  }
  invisible(prepared)
}

# A prepared cluster computes what it was prepared for: the squared error
# against the very same reference data, or the very same function with the
# same values of what it uses. Anything else would give results that differ
# from the serial ones.
check_prepared_cluster <- function(prepared, reference_data, fitness) {
  check_not_released(prepared)
  if (is.null(fitness)) {
    if (!is.null(prepared$fitness)) {
      stop(paste0("`cluster` was prepared with your own `fitness` function, ",
                  "not with reference data for the built-in squared error; ",
                  "pass that function as `fitness` to velmo(), or prepare ",
                  "the cluster with `reference_data`."), call. = FALSE)
    }
    # identical() returns at once for the very same object, the usual case.
    if (!identical(prepared$reference_data, reference_data, num.eq = FALSE)) {
      stop("`reference_data` is not the matrix this cluster was prepared with; ",
           "call prepare_cluster() with it first.", call. = FALSE)
    }
  } else {
    if (is.null(prepared$fitness)) {
      stop(paste0("`cluster` was prepared with reference data for the ",
                  "built-in squared error; prepare it with your function ",
                  "instead: prepare_cluster(cl, fitness = <function>)."),
           call. = FALSE)
    }
    changed <- function_changes(prepared$fitness$snapshot,
                                pack_function(fitness)$snapshot)
    if (!is.null(changed)) {
      stop(sprintf(paste0("`fitness` %s since prepare_cluster() sent it to the ",
                          "workers; call prepare_cluster() with it again."),
                   changed), call. = FALSE)
    }
  }
  invisible(prepared)
}

# Options are read where they are used, so they are checked there too.
check_cluster_option <- function(name, default) {
  value <- getOption(name, default)
  if (!is_single_number(value) || value < 0) {
    stop(sprintf(paste0("Option `%s` must be a single non-negative number ",
                        "(or Inf), not %s; `options(%s = NULL)` restores the ",
                        "default."), name, describe_value(value), name),
         call. = FALSE)
  }
  as.double(value)
}
