# The conditions Velmo raises: one family of classed errors, each naming the
# exported function that was called, and the descriptions of values they
# quote.
#
# Every error an exported function raises has the class
# c("velmo_error_<kind>", <older classes>, "velmo_error", "error",
# "condition"). The kinds:
#   argument    an argument of the wrong type, shape or range
#   contract    arguments that are each fine but do not fit together, as an
#               operator's routine would refuse them
#   memory      memory that could not be had
#   fitness     what a user's fitness or objective returned
#   run         a run that failed (the run so far is in `run`)
#   cluster     a cluster or its workers
#   checkpoint  a checkpoint file
#   resume      a run given as `resume`
# The older classes are the ones these errors had before the family
# existed, so that handlers written for them keep working.
velmo_legacy_classes <- list(
  run = "velmo_run_error",
  cluster = "velmo_cluster_error",
  checkpoint = "velmo_checkpoint_error",
  resume = "velmo_resume_error"
)

# The condition itself, for callers that signal it later or add fields.
# `subclass` holds further classes, put before the family's own.
new_velmo_error <- function(message, class = "argument", ...,
                            subclass = NULL, call = velmo_caller()) {
  classes <- c(subclass, paste0("velmo_error_", class),
               velmo_legacy_classes[[class]], "velmo_error", "error",
               "condition")
  structure(class = unique(classes),
            list(message = message, call = call, ...))
}

velmo_abort <- function(message, class = "argument", ..., subclass = NULL,
                        call = velmo_caller()) {
  stop(new_velmo_error(message, class, ..., subclass = subclass,
                       call = call))
}

abort_arg <- function(arg, expected, x, hint = NULL) {
  message <- sprintf("`%s` must be %s, not %s.", arg, expected,
                     describe_value(x))
  velmo_abort(paste(c(message, hint), collapse = " "), "argument")
}

velmo_warn <- function(message) {
  warning(structure(class = c("velmo_warning", "warning", "condition"),
                    list(message = message, call = velmo_caller())))
}

# The call of the exported function the user called: the innermost frame
# running one of the namespace's exports or S3 methods that was entered from
# outside the package (the package's own calls of its exports do not
# count), compacted so that values inlined by do.call() do not print. NULL
# where there is none, as on a cluster's worker. `within` names the exports
# to look for, where an error belongs to one of them whatever it runs.
velmo_caller <- function(within = NULL) {
  ns <- topenv(environment(velmo_caller))
  entries <- velmo_entry_points(ns)
  frames <- sys.nframe() - 1L
  parents <- sys.parents()
  for (i in rev(seq_len(frames))) {
    fun <- sys.function(i)
    if (!identical(environment(fun), ns)) next
    name <- names(entries)[vapply(entries, identical, logical(1), fun)]
    if (length(name) == 0L || (!is.null(within) && !name[1] %in% within)) next
    from <- parents[i]
    if (from > 0L && identical(topenv(environment(sys.function(from))), ns)) next
    call <- sys.call(i)
    if (!is.name(call[[1]]) && !is.call(call[[1]])) call[[1]] <- as.name(name[1])
    return(compact_call(call))
  }
  NULL
}

# The exported functions and registered S3 methods, by name.
velmo_entry_points <- function(ns) {
  methods <- getNamespaceInfo(ns, "S3methods")
  names <- unique(c(getNamespaceExports(ns), methods[, 3]))
  names <- names[vapply(names, exists, logical(1), envir = ns, inherits = FALSE)]
  mget(names, envir = ns)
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

# Memory that could not be had: R's own errors for it, the native
# routines' (std::bad_alloc, or the routines' own allocation error), an
# error already classed so, or a worker's, as its message says. One test
# for the operator wrappers and the run alike.
is_memory_error <- function(condition) {
  inherits(condition, c("velmo_error_memory", "std::bad_alloc", "velmo::allocation_error")) ||
    grepl("cannot allocate (vector|memory)|vector memory (exhausted|limit)|std::bad_alloc",
          conditionMessage(condition))
}
