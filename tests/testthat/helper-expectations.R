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
  list(value = value, seed = current_seed())
}

# The generator's whole state: its kinds and .Random.seed, if there is one.
# The seed is read and put back by the package's own current_seed() and
# restore_seed().
save_rng_state <- function() {
  list(kind = RNGkind(), seed = current_seed())
}

restore_rng_state <- function(state) {
  RNGkind(state$kind[1], state$kind[2], state$kind[3])
  restore_seed(state$seed)
}

# with_seed_state() under another generator kind; the session's generator
# is put back afterwards.
with_kind_seed_state <- function(kind, seed, expr) {
  saved <- save_rng_state()
  on.exit(restore_rng_state(saved))
  RNGkind(kind)
  with_seed_state(seed, expr)
}

# Evaluates expr with no .Random.seed in the global environment and tells
# whether one exists afterwards, i.e. whether the generator's state was saved
# back. An error from expr is caught. The previous state is put back.
seed_saved_by <- function(expr) {
  saved <- save_rng_state()
  on.exit(restore_rng_state(saved))
  restore_seed(NULL)
  tryCatch(force(expr), error = function(e) NULL)
  !is.null(current_seed())
}

# The value of expr, or the error it raised, and the warnings it gave on the
# way (their messages, or what `describe` says of each), which are collected
# rather than raised.
collect_warnings <- function(expr, describe = conditionMessage) {
  warnings <- character(0)
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) e),
    warning = function(w) {
      warnings <<- c(warnings, describe(w))
      invokeRestart("muffleWarning")
    }
  )
  list(value = value, warnings = warnings)
}

# A copy that shares no memory with x, to see later whether x was written to.
deep_copy <- function(x) unserialize(serialize(x, NULL))

# The vector cells that the value of expr holds and that were not in use
# before it ran, give or take a hundred. A result that is a new object holds
# cells of its own; an argument handed back as the result adds none.
# Arguments made before the call do not count, so give it large ones that
# already exist.
cells_added_by <- function(expr) {
  # Objects with finalizers (left by whatever ran before) take a second
  # collection to go; freed during the measurement they would count against
  # `expr`.
  gc(full = TRUE)
  before <- gc(full = TRUE)[2, 1]
  value <- expr
  gc(full = TRUE)[2, 1] - before
}

# A table of calls that must fail. For each: an error of `class`, raised
# with the generator's state untouched (unless `untouched = FALSE`, for a
# run that fails after drawing) and with the right call (`called`):
# by default the call made itself; a function's name where the call is that function's
# (velmo() shows its call compacted); NULL for the package's internal
# checks, called by no exported function. The messages, word for word, go
# to one snapshot, a block of code and its error per case, just as
# expect_snapshot(error = TRUE, {...}) of the same calls would write it.
expect_error_table <- function(cases, class = "velmo_error_argument",
                               called = "same", untouched = TRUE,
                               env = parent.frame()) {
  for (case in cases) {
    label <- paste(deparse(case), collapse = " ")
    set.seed(5)
    before <- .Random.seed
    condition <- tryCatch(eval(case, env), error = identity)
    expect(inherits(condition, class),
           sprintf("%s gave %s, not an error of class %s.", label,
                   paste0("<", class(condition)[1], ">"), class))
    if (inherits(condition, "condition")) {
      made <- conditionCall(condition)
      if (is.null(called)) {
        expect(is.null(made), sprintf("%s: the error names the call %s, not none.",
                                      label, paste(deparse(made), collapse = " ")))
      } else if (identical(called, "same")) {
        expect_identical(made, case, label = paste("the call of the error of", label))
      } else {
        expect(is.call(made) && identical(made[[1]], as.name(called)),
               sprintf("%s: the error names the call %s, not one of %s().",
                       label, paste(deparse(made), collapse = " "), called))
      }
    }
    if (untouched) {
      expect_identical(.Random.seed, before, label = paste("the generator after", label))
    }
  }
  eval(call("expect_snapshot", as.call(c(as.name("{"), cases)), error = TRUE), env)
}
