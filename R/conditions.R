# The conditions Velmo raises: argument errors and the package's own
# classed errors and warnings, with the descriptions of values they quote.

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
