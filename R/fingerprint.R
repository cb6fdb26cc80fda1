# Fingerprints that tie a run to what it was run with, and the checksum of
# its stored state, so that `resume` can refuse to continue another run.
#
# A run carries `fingerprint`, a list of `reference` (the reference data's
# values) and `fitness` (NULL for the built-in squared error; else the
# function's code, and each global variable it uses and the variables of
# its own environments, as pack_function() collects them for the workers)
# and `byte_order`, and `checksum`, of everything else it holds. Digests
# are MD5 sums of serialisations written without their header, which names
# the R version that wrote them, so they stay the same across R versions,
# sessions and platforms of one byte order. They are taken in the
# platform's own byte order, which serialises several times faster than
# the portable one; a run moved to a platform of the other order (rare
# today) cannot be checked there, and is resumed with a warning saying so.

run_fingerprint <- function(reference_data, fitness, dots = list()) {
  list(
    reference = if (!is.null(reference_data)) {
      digest_values(list(unname(as_double_matrix(reference_data))))
    },
    fitness = if (!is.null(fitness)) fitness_fingerprint(fitness),
    dots = if (length(dots) > 0L) digest_values(list(lapply(dots, value_for_digest))),
    byte_order = .Platform$endian
  )
}

fitness_fingerprint <- function(fitness) {
  snapshot <- pack_function(fitness)$snapshot
  parts <- c(list(code = function_code(snapshot$fun),
                  locals = lapply(snapshot$locals, value_for_digest)),
             lapply(snapshot$globals, value_for_digest))
  digests <- digest_values(parts)
  list(code = digests[[1]], locals = digests[[2]],
       globals = digests[-(1:2)])
}

# A function's code without its source references, which hold file names,
# times and comments: the same function defined again in another session is
# the same code.
function_code <- function(f) {
  deparse(f, control = c("keepNA", "keepInteger", "niceNames", "hexNumeric"))
}

value_for_digest <- function(x) if (is.function(x)) function_code(x) else x

# The checksum of a run: of the whole object but its checksum, so that any
# field a later version adds is covered too.
state_checksum <- function(run) {
  x <- unclass(run)
  x$checksum <- NULL
  digest_values(list(x))
}

seal_run <- function(run) {
  run$checksum <- state_checksum(run)
  run
}

# MD5 sums of the values' serialisations, named as the values are. Version
# 2 serialises compact sequences as plain vectors, so equal values give
# equal digests whatever their representation. Each value is serialised
# straight to a file, so that a population-sized value costs no copy in
# memory, and its header (the first 14 bytes, which name the R version that
# wrote it) is zeroed before the sum is taken.
digest_values <- function(values) {
  if (length(values) == 0L) return(character())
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
}

# What differs between the fingerprint a run was made with and the one of
# the call resuming it, as a message, or NULL if nothing does (or the run
# carries no fingerprint to compare).
fingerprint_changes <- function(old, new) {
  if (is.null(old)) return(NULL)
  if (!identical(old$reference, new$reference)) {
    return(paste0(
      "`reference_data` has the shape and gene names of the data `resume` ",
      "was run on, but other values (shifted, reordered or other samples?). ",
      "Pass the same reference data: a run cannot change it."))
  }
  if (!identical(old$dots, new$dots)) {
    return(paste0(
      "The arguments passed on to your function through `...` are not those ",
      "`resume` was run with. Pass the same ones again."))
  }
  if (is.null(old$fitness) || is.null(new$fitness)) return(NULL)
  if (!identical(old$fitness$code, new$fitness$code)) {
    return(paste0(
      "`fitness` is not the function `resume` was run with: its code ",
      "differs. Pass the same function as `fitness`."))
  }
  used <- union(names(old$fitness$globals), names(new$fitness$globals))
  differ <- used[!vapply(used, function(name) {
    identical(old$fitness$globals[name], new$fitness$globals[name])
  }, logical(1))]
  if (length(differ) > 0L) {
    return(sprintf(paste0(
      "`fitness` uses global variables whose values are not those `resume` ",
      "was run with (%s). Restore them, or start a new run."),
      paste0("`", differ, "`", collapse = ", ")))
  }
  if (!identical(old$fitness$locals, new$fitness$locals)) {
    return(paste0(
      "`fitness` uses variables of its environment whose values are not ",
      "those `resume` was run with. Pass the function the run was made with."))
  }
  NULL
}
