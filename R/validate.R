# Argument checks shared by the exported functions. The compiled routines
# take whatever R can coerce (NA becomes NA_INTEGER, 2.9 becomes 2, a negative
# count reaches R's allocator), so these checks catch what a user most likely
# got wrong and say so in terms of the argument they wrote.

abort_arg <- function(arg, expected, x, hint = NULL) {
  message <- sprintf("`%s` must be %s, not %s.", arg, expected,
                     describe_value(x))
  stop(paste(c(message, hint), collapse = " "), call. = FALSE)
}

# A short description of a value for error messages: the value itself when it
# is a single atomic element, otherwise its kind and shape.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return("a data frame")
  if (is.function(x)) return("a function")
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
