# Native errors come back as R conditions whose class vector starts with the
# C++ exception's type, then "C++Error", "error", "condition".
expect_native_error <- function(object, class, message = NULL, fixed = TRUE) {
  condition <- tryCatch({
    force(object)
    NULL
  }, error = function(e) e)
  expect_false(is.null(condition), label = "an error")
  if (is.null(condition)) return(invisible(NULL))
  expect_identical(class(condition), c(class, "C++Error", "error", "condition"))
  if (!is.null(message)) {
    if (fixed) {
      expect_identical(conditionMessage(condition), message)
    } else {
      expect_match(conditionMessage(condition), message)
    }
  }
  invisible(condition)
}

# Runs expr and returns its value together with the generator's state after it.
with_seed_state <- function(seed, expr) {
  set.seed(seed)
  value <- expr
  list(value = value, seed = get(".Random.seed", envir = globalenv()))
}
