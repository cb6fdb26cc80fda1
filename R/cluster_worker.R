# What runs on a worker.
#
# The calling session sends only two functions, worker_probe() and
# worker_entry(), and both have the base environment as their enclosure: a
# worker can unserialise them whether or not it can load Velmo, whereas a
# message it cannot unserialise ends the worker's loop, and the worker with
# it. Everything else runs in the worker's own copy of Velmo's namespace,
# which the probe has shown to be the same build as this session's, so the
# code that computes on a worker is the code that would compute here.
#
# Every request is a list with a `tag`, and every answer is a list that
# echoes it, with `ok` and either `value` or `error`. Errors never escape
# to the worker's loop: a failing request is answered like any other, so the
# calling session reads exactly one answer per request.

worker_probe <- function(request) {
  loaded <- tryCatch({
    loadNamespace("Velmo")
    NULL
  }, error = function(e) conditionMessage(e))
  build <- NULL
  if (is.null(loaded)) {
    # Kept by the worker's Velmo for requests that carry the build they
    # expect, which would otherwise read its files once per block.
    store <- get0("worker_store", envir = asNamespace("Velmo"), inherits = FALSE)
    kept <- if (is.environment(store)) get0(".build", envir = store, inherits = FALSE)
    if (!is.null(kept) && identical(kept$fingerprint, request$fingerprint)) {
      build <- kept$build
    } else {
      build <- tryCatch(request$fingerprint(), error = function(e) NA_character_)
      if (is.environment(store)) {
        assign(".build", list(fingerprint = request$fingerprint, build = build),
               envir = store)
        # Once per worker process, before its first block: a full collection
        # moves what it has loaded (Velmo, the packages it uses) to R's
        # oldest generation. Until one happens on its own, a function that
        # makes much garbage has the worker's collections go through all of
        # it again, which costs a worker more time in collections than the
        # same rows cost the calling session (see bench/README.md). Not in
        # a fork of the calling session (it shares its temporary directory),
        # which holds that session's heap, collected there, and whose
        # collection would run that session's finalizers a second time.
        if (is.character(request$tempdir) && !identical(tempdir(), request$tempdir)) {
          gc(verbose = FALSE)
        }
      }
    }
  }
  list(
    tag = request$tag,
    ok = TRUE,
    value = list(
      error = loaded,
      version = if (is.null(loaded)) unname(getNamespaceVersion("Velmo")),
      build = build,
      host = Sys.info()[["nodename"]],
      pid = Sys.getpid(),
      endian = .Platform$endian
    )
  )
}

# A request that carries `build` goes to a worker that may never have been
# probed (a daemon that any request can reach, a future's worker): it also
# carries the probe, which checks the worker first, and a worker with
# another build answers with what it has instead. Its answer says where it
# was computed.
worker_entry <- function(request) {
  tryCatch({
    # Rows only, for a worker that should hold the rest under the run's key
    # (after a check of its build): one that does not says so, and gets the
    # whole block.
    if (isTRUE(request$held)) {
      store <- tryCatch(get0("worker_store", envir = asNamespace("Velmo"),
                             inherits = FALSE), error = function(e) NULL)
      if (!is.environment(store) || !exists(request$key, envir = store, inherits = FALSE)) {
        return(list(tag = request$tag, ok = FALSE, need = TRUE))
      }
    }
    if (!is.null(request$build)) {
      found <- request$probe(request)$value
      if (!is.null(found$error) || !identical(found$version, request$version) ||
          !identical(found$build, request$build)) {
        return(list(tag = request$tag, ok = FALSE, probe = found))
      }
    }
    # Sys.time() counts microseconds; proc.time() only milliseconds.
    started <- as.double(Sys.time())
    answer <- get("worker_serve", envir = asNamespace("Velmo"), inherits = FALSE)(request)
    # The time the block took here, from which the calling session tells
    # what the exchange costs beyond it.
    answer$took <- as.double(Sys.time()) - started
    if (!is.null(request$build)) {
      answer$where <- list(host = Sys.info()[["nodename"]], pid = Sys.getpid())
    }
    answer
  }, error = function(e) {
    answer <- list(tag = request$tag, ok = FALSE, error = conditionMessage(e))
    if (!is.null(request$build)) {
      answer$where <- list(host = Sys.info()[["nodename"]], pid = Sys.getpid())
    }
    answer
  })
}

# Checksums of the compiled library and the R code this process has loaded.
# Sent to the workers with the probe, so that both sides compute them with
# the same code whatever build of Velmo a worker has.
build_fingerprint <- function() {
  files <- c(
    getLoadedDLLs()[["Velmo"]][["path"]],
    file.path(getNamespaceInfo("Velmo", "path"), "R", "Velmo.rdb")
  )
  unname(tools::md5sum(files))
}

# What requests to a worker that has Velmo loaded call instead of
# worker_entry(), which is more than fifty times its size: it is sent with
# every request.
worker_call <- function(request) {
  get("worker_entry", envir = asNamespace("Velmo"), inherits = FALSE)(request)
}

environment(worker_probe) <- baseenv()
environment(worker_entry) <- baseenv()
environment(worker_call) <- baseenv()
environment(build_fingerprint) <- baseenv()

# What the workers hold between requests, by key: the reference data of a
# prepared squared error, or a user's fitness function unpacked with its
# globals. Keys are unique to the calling session, so several prepared
# clusters can share workers.
worker_store <- new.env(parent = emptyenv())

# Requests name what the worker keeps by `key`, or carry it themselves
# (for workers that keep nothing between requests).
worker_serve <- function(request) {
  value <- switch(
    request$op,
    keep_reference = worker_keep(request$key, list(
      reference_data = unserialize(request$reference_data)
    )),
    keep_fitness = worker_keep(request$key, list(
      fitness = worker_unpack_fitness(request$fitness)
    )),
    squared_error = worker_squared_error(
      if (is.null(request$reference_data)) {
        worker_held(request$key, "reference_data")
      } else {
        worker_carried(request, list(reference_data = unserialize(request$reference_data)))$reference_data
      },
      unserialize(request$population)
    ),
    user_fitness = (if (is.null(request$fitness)) {
      worker_held(request$key, "fitness")
    } else {
      worker_carried(request, list(fitness = worker_unpack_fitness(request$fitness)))$fitness
    })(unserialize(request$population)),
    forget = worker_forget(request$key),
    # For a worker with no block: every exchange goes to every worker.
    nothing = NULL,
    stop(sprintf("this build of Velmo knows no request \"%s\"", request$op),
         call. = FALSE)
  )
  list(tag = request$tag, ok = TRUE, value = value)
}

# The compiled routine, like every routine, opens R's generator, which gives
# a worker that has never drawn a seed from the clock. A worker's generator
# is left as it was, so that a future's check for random numbers drawn by
# the code it ran finds none.
worker_squared_error <- function(reference_data, population) {
  seed <- current_seed()
  on.exit(restore_seed(seed), add = TRUE)
  evaluate_fitness_cpp(reference_data, population)
}

# What a whole block carries, kept under the run's key when the request
# says so, for the rows-only requests that follow.
worker_carried <- function(request, entry) {
  if (isTRUE(request$keep)) worker_keep(request$key, entry)
  entry
}

worker_keep <- function(key, entry) {
  assign(key, entry, envir = worker_store)
  NULL
}

worker_forget <- function(key) {
  if (exists(key, envir = worker_store, inherits = FALSE)) {
    rm(list = key, envir = worker_store)
  }
  NULL
}

worker_held <- function(key, what) {
  entry <- get0(key, envir = worker_store, inherits = FALSE)
  if (is.null(entry[[what]])) {
    stop(sprintf(paste0("it holds no %s for this run (was the worker ",
                        "restarted, or the prepared cluster released?)"),
                 if (what == "fitness") "fitness function" else "reference data"),
         call. = FALSE)
  }
  entry[[what]]
}

# A name the function needs but that the worker cannot find is reported
# now, before any population is sent, rather than in the first generation.
worker_unpack_fitness <- function(packed) {
  unpacked <- unpack_function(unserialize(packed))
  if (length(unpacked$missing) > 0) {
    name <- names(unpacked$missing)[1]
    stop(sprintf("`fitness` uses `%s`, which this worker cannot find: %s",
                 name, unpacked$missing[[1]]), call. = FALSE)
  }
  unpacked$fun
}
