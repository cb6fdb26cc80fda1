# Two checks that keep a cluster run from going wrong in silence: a worker
# that died since the cluster was last used is named before anything is
# sent, and a fitness function whose variables changed during a run does
# not go on with the workers' old copies.

# An idle worker has nothing to say: a connection that can be read before
# any request is sent has been closed by its worker (or holds an answer
# that nobody is waiting for). Either way, naming the worker now beats
# the write error the first request would end in, which names none.
check_workers_alive <- function(cluster) {
  n <- length(cluster)
  for (i in seq_len(n)) {
    node <- cluster[[i]]
    con <- if (is.list(node)) node$con
    # A stopped cluster (its connections closed) and a worker known to be
    # out of step are reported by the exchange itself.
    if (!inherits(con, "sockconn") || known_out_of_step(node)) next
    readable <- tryCatch(socketSelect(list(con), write = FALSE, timeout = 0),
                         error = function(e) FALSE)
    if (isTRUE(readable)) {
      host <- if (is.character(node$host) && length(node$host) == 1L) node$host else NA_character_
      stop(cluster_condition(sprintf(paste0(
        "Worker %d of %d (host \"%s\") cannot be used: its connection was ",
        "closed (has its process ended since the cluster was last used?) or ",
        "holds an answer no request is waiting for. %s"),
        i, n, host, restart_advice()), worker = i, host = host))
    }
  }
  invisible(cluster)
}

known_out_of_step <- function(node) !is.null(out_of_step_entry(node))

# Where the function's code looks up its variables: global variables by
# name, and the bindings of its own environments, found as pack_function()
# finds what it sends.
fitness_bindings <- function(fun) {
  walk <- walk_function(fun)
  c(lapply(names(walk$globals), function(name) list(env = globalenv(), name = name)),
    walk$visited)
}

binding_values <- function(bindings) {
  lapply(bindings, function(b) get0(b$name, envir = b$env, inherits = FALSE))
}

# Called before each generation's fitness on a cluster. The values seen when
# the function was sent are the very objects still bound unless something
# assigned the variable since, and identical() answers at once for the
# same object, so the usual case costs a few microseconds. A changed value
# goes to the workers again (the serial run would use it too); a prepared
# cluster, which the caller keeps, is refused instead, since its function
# must stay what prepare_cluster() sent.
watch_cluster_fitness <- function(fitness) {
  bindings <- fitness_bindings(fitness)
  seen <- binding_values(bindings)
  function(prepared, owned) {
    changed <- which(!vapply(seq_along(bindings), function(k) {
      b <- bindings[[k]]
      identical(get0(b$name, envir = b$env, inherits = FALSE), seen[[k]])
    }, logical(1)))
    if (length(changed) == 0L) return(prepared)
    names <- vapply(bindings[changed], `[[`, "", "name")
    if (!owned) {
      velmo_abort(sprintf(paste0(
        "`fitness` uses variables that changed during the run (%s), but the ",
        "prepared cluster's workers hold the values prepare_cluster() sent. ",
        "Call prepare_cluster() again and resume from the run this error ",
        "carries, or leave those variables alone during a run."),
        paste0("`", names, "`", collapse = ", ")), "cluster")
    }
    prepared$fitness <- pack_function(fitness)
    if (prepared$pinned) {
      send_fitness(prepared)
    } else {
      # Daemons that keep the old function are told to forget it, and the
      # new one goes under a key of its own.
      if (isTRUE(prepared$state$kept)) forget_on_daemons(prepared)
      prepared$key <- next_key()
      prepared$carried <- carried_payload(NULL, prepared$fitness, prepared$workers)
      prepared$state$kept <- FALSE
    }
    bindings <<- fitness_bindings(fitness)
    seen <<- binding_values(bindings)
    prepared
  }
}

check_not_released <- function(prepared) {
  if (isTRUE(prepared$state$released)) {
    velmo_abort(paste0("This prepared cluster has been released; call ",
                       "prepare_cluster() again."), "cluster")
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
      velmo_abort(paste0("`cluster` was prepared with your own `fitness` function, ",
                         "not with reference data for the built-in squared error; ",
                         "pass that function as `fitness` to velmo(), or prepare ",
                         "the cluster with `reference_data`."), "cluster")
    }
    # identical() returns at once for the very same object, the usual case.
    if (!identical(prepared$reference_data, reference_data, num.eq = FALSE)) {
      velmo_abort(paste0("`reference_data` is not the matrix this cluster was ",
                         "prepared with; call prepare_cluster() with it first."),
                  "cluster")
    }
  } else {
    if (is.null(prepared$fitness)) {
      velmo_abort(paste0("`cluster` was prepared with reference data for the ",
                         "built-in squared error; prepare it with your function ",
                         "instead: prepare_cluster(cl, fitness = <function>)."), "cluster")
    }
    changed <- function_changes(prepared$fitness$snapshot,
                                pack_function(fitness)$snapshot)
    if (!is.null(changed)) {
      velmo_abort(sprintf(paste0("`fitness` %s since prepare_cluster() sent it to the ",
                                 "workers; call prepare_cluster() with it again."),
                          changed), "cluster")
    }
  }
  invisible(prepared)
}

# Options are read where they are used, so they are checked there too.
check_cluster_option <- function(name, default) {
  value <- getOption(name, default)
  if (!is_single_number(value) || value < 0) {
    velmo_abort(sprintf(paste0("Option `%s` must be a single non-negative number ",
                               "(or Inf), not %s; `options(%s = NULL)` restores the ",
                               "default."), name, describe_value(value), name), "argument")
  }
  as.double(value)
}

check_timeout <- function(timeout) {
  if (!is_single_number(timeout) || is.na(timeout) || timeout <= 0) {
    abort_arg("timeout", paste0("a single positive number of seconds (or Inf, ",
                                "to wait as long as a block takes)"), timeout)
  }
  invisible(as.double(timeout))
}

check_packages <- function(packages) {
  if (is.null(packages)) return(invisible())
  if (!is.character(packages) || anyNA(packages) || any(packages == "")) {
    abort_arg("packages", paste0("NULL or a character vector of package ",
                                 "names, such as \"deSolve\""), packages)
  }
  invisible(packages)
}
