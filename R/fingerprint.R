# Fingerprints that tie a run to what it was run with, and the checksum of
# its stored state, so that `resume` can refuse to continue another run.
#
# A run carries `fingerprint`, a list of
#   scheme      how the digests below were taken (runs of Velmo 0.3.1 and
#               earlier lack it: their digests are MD5 sums of files)
#   reference   the reference data's values and names (NULL without
#               reference data)
#   code        the user's own function's code (NULL for the built-in)
#   values      each value that function depends on, by name: the global
#               variables and the variables of its own environments that
#               its code and the functions it reaches look up
#   dots        the arguments passed on to it through velmo()'s `...`
#   byte_order  the platform's byte order
# and `checksum`, of everything else it holds.
#
# Digests are SpookyHash sums of version-2 serialisations without their
# header (which names the R version that wrote them), streamed by the
# digest package as they are made: no file is written and no copy of a
# large value is held, so a full or missing temporary directory cannot lose
# a run, and the memory a run needs stays the run itself. They stay the
# same across R versions, sessions and platforms of one byte order. They
# are taken in the platform's own byte order, which serialises several
# times faster than the portable one; a run moved to a platform of the
# other order (rare today) cannot be checked there, and is resumed with a
# warning saying so.
#
# What is compared is what a value holds, not how R keeps it: functions by
# their code (without byte-code or source references, which hold file
# names, times and comments), integer vectors as the doubles they equal,
# and environments inside values (a model's formula, say) by what they are
# (global, a package's, or some local one), not by their contents. That is
# not safe for a function that tests the type of what it uses (is.integer(),
# identical()) or counts on integer overflow, nor for one that reads data
# kept inside a local environment that a value carries, nor for a variable
# that the code names only inside with(), subset() or a formula (read from
# the data there, as a rule): their changes go unseen.

fingerprint_scheme <- "spookyhash-2"

# `fun` is the user's own function (the objective, not the row-wise wrapper
# that scores a population with it), `dots` the arguments velmo() passes on
# to it. Whose function it is (built-in, `fitness` or `objective`) the
# run's settings say, and resuming checks there.
run_fingerprint <- function(reference_data, fun = NULL, dots = list()) {
  walk <- if (!is.null(fun)) function_dependencies(fun)
  list(
    scheme = fingerprint_scheme,
    reference = if (!is.null(reference_data)) digest_matrix(reference_data),
    code = if (!is.null(fun)) digest_value(function_code(fun)),
    values = if (!is.null(fun)) digest_each(walk),
    dots = digest_each(dots),
    byte_order = .Platform$endian
  )
}

# The values the function depends on, by name, with the state it keeps
# through `<<-` left out: a count of calls or a cache is no part of what it
# computes.
function_dependencies <- function(fun) {
  walk <- walk_function(fun, fingerprint = TRUE)
  locals <- lapply(walk$visited, function(binding) {
    get(binding$name, envir = binding$env, inherits = FALSE)
  })
  names(locals) <- vapply(walk$visited, `[[`, "", "name")
  values <- c(walk$globals, locals)
  values <- values[!names(values) %in% walk$state]
  if (length(values) == 0L) return(list())
  names(values) <- make.unique(names(values))
  values[order(names(values))]
}

digest_each <- function(values) {
  if (length(values) == 0L) return(character())
  labels <- names(values) %||% rep("", length(values))
  labels[!nzchar(labels)] <- paste0("..", which(!nzchar(labels)))
  sums <- vapply(values, function(x) digest_value(comparable_value(x)), "")
  names(sums) <- labels
  sums
}

# A function's code without its source references or byte-code: the same
# function defined again in another session is the same code.
function_code <- function(f) {
  deparse(f, control = c("keepNA", "keepInteger", "niceNames", "hexNumeric"))
}

# A value as it is compared: see the head of this file.
comparable_value <- function(x) {
  if (is.function(x)) return(function_code(x))
  if (is.environment(x)) return(environment_label(x))
  if (isS4(x)) return(x)
  if (is.integer(x) && !is.factor(x)) storage.mode(x) <- "double"
  if (is.list(x) && length(x) > 0L) x[] <- lapply(x, comparable_value)
  extra <- attributes(x)
  extra <- extra[setdiff(names(extra), c("names", "dim", "dimnames", "class",
                                         "levels", "row.names"))]
  for (name in names(extra)) {
    value <- extra[[name]]
    if (is.function(value) || is.environment(value) || is.list(value) ||
        is.language(value) || is.integer(value)) {
      attr(x, name) <- comparable_value(value)
    }
  }
  x
}

environment_label <- function(env) {
  if (identical(env, globalenv())) return("<environment: R_GlobalEnv>")
  if (identical(env, baseenv())) return("<environment: base>")
  if (identical(env, emptyenv())) return("<environment: R_EmptyEnv>")
  if (isNamespace(env)) return(paste0("<namespace: ", getNamespaceName(env), ">"))
  name <- environmentName(env)
  if (nzchar(name)) paste0("<environment: ", name, ">") else "<environment>"
}

digest_value <- function(x) {
  digest::digest(x, algo = "spookyhash", serializeVersion = 2L, skip = 14L)
}

# The reference data's values, whatever their storage (an integer matrix of
# counts is the same data as the doubles it equals), with their gene and
# sample names: the double matrix as it is, streamed in one pass without a
# copy. Other storage is converted first, the copy velmo() makes of such
# data anyway. (Dropping the names would cost a copy: the digest reads a
# wrapper without names as a fresh vector.)
digest_matrix <- function(x) {
  if (!is.double(x)) storage.mode(x) <- "double"
  digest_value(x)
}

# The checksum of a run: of the whole object but its checksum, so that any
# field a later version adds is covered too.
state_checksum <- function(run) {
  x <- unclass(run)
  x$checksum <- NULL
  if (!identical(x$fingerprint$scheme, fingerprint_scheme)) {
    return(legacy_digest(list(x)))
  }
  digest_value(x)
}

seal_run <- function(run) {
  run$checksum <- state_checksum(run)
  run
}

# Runs of Velmo 0.3.1 and earlier: MD5 sums of the values' serialisations
# with their header zeroed, written to temporary files. Only a run of those
# versions given as `resume` is checked this way; where no temporary file
# can be written, the result is NA and the check is skipped with a warning.
legacy_digest <- function(values) {
  tryCatch(suppressWarnings({
    files <- vapply(seq_along(values), function(i) tempfile("velmo-digest-"), "")
    on.exit(unlink(files), add = TRUE)
    for (i in seq_along(values)) {
      con <- file(files[i], "wb")
      tryCatch(serialize(values[[i]], con, xdr = FALSE, version = 2L),
               finally = close(con))
      con <- file(files[i], "r+b")
      tryCatch(writeBin(raw(14L), con), finally = close(con))
    }
    sums <- unname(tools::md5sum(files))
    names(sums) <- names(values)
    sums
  }), error = function(e) NA_character_)
}

# The fingerprint of a run of Velmo 0.3.1 and earlier, for the call resuming
# it: the reference data as those versions digested them. Their digest of a
# function was of Velmo's own wrapper, which this version cannot redo.
legacy_fingerprint <- function(reference_data) {
  list(reference = if (!is.null(reference_data)) {
    legacy_digest(list(unname(as_double_matrix(reference_data))))
  })
}

# What differs between the fingerprint a run was made with and the one of
# the call resuming it, as a list of `data` (a message), `fun` (what differs
# in the function, said as a fact) and `fun_fix` (what to do about it); each
# NULL where nothing differs, or the run carries no fingerprint of it.
# `arg` names the function's argument, "fitness" or "objective".
fingerprint_changes <- function(old, new, arg = "fitness") {
  changes <- list(data = NULL, fun = NULL, fun_fix = NULL)
  if (is.null(old)) return(changes)
  if (!identical(old$reference, new$reference)) {
    changes$data <- paste0(
      "`reference_data` has the shape and gene names of the data `resume` ",
      "was run on, but other values or sample names (shifted, reordered or ",
      "other samples?). ",
      "Pass the same reference data: a run cannot change it.")
  }
  if (is.null(old$code) || is.null(new$code)) return(changes)
  if (!identical(old$code, new$code)) {
    changes$fun <- sprintf(
      "`%s` is not the function `resume` was run with: its code differs.", arg)
    fix <- sprintf("Pass the same function as `%s`", arg)
  } else if (length(differ <- changed_names(old$values, new$values)) > 0L) {
    one <- length(differ) == 1L
    changes$fun <- sprintf(paste0(
      "`%s` depends on %s, whose %s not the one%s `resume` was run with ",
      "(or %s not there then)."),
      arg, quote_names(differ), if (one) "value is" else "values are",
      if (one) "" else "s", if (one) "it was" else "they were")
    fix <- sprintf("Restore %s", if (one) "it" else "them")
  } else if (length(differ <- changed_names(old$dots, new$dots)) > 0L) {
    changes$fun <- sprintf(paste0(
      "The arguments passed on to `%s` through `...` are not those `resume` ",
      "was run with (%s differ%s)."),
      arg, quote_names(differ), if (length(differ) == 1L) "s" else "")
    fix <- "Pass the same arguments"
  }
  if (!is.null(changes$fun)) {
    changes$fun_fix <- paste0(fix, ", or set `resume_check = \"data\"` to ",
                              "continue the run with what this call gives.")
  }
  changes
}

changed_names <- function(old, new) {
  used <- union(names(old), names(new))
  used[!vapply(used, function(name) {
    name %in% names(old) && name %in% names(new) &&
      identical(old[[name]], new[[name]])
  }, logical(1))]
}

quote_names <- function(names) paste0("`", names, "`", collapse = ", ")
