# Talking to the workers of a cluster, through the parallel package's
# exported interface only, so that any cluster it accepts works: PSOCK and
# FORK clusters, and socket clusters of other packages built on the same
# classes.
#
# clusterApply() sends one request to each worker and then reads one answer
# from each, in order. An interrupt, or a worker lost on the way, leaves the
# rest of the exchange undone: a request half-sent, or answers nobody reads,
# which the next exchange would take for its own. Nothing exported reads an
# answer without sending a request, so such a worker cannot be brought back
# in step. Two guards make sure that this never turns into a wrong result:
# - every request carries a tag that its answer must echo; and
# - the workers of an exchange are recorded as out of step while it runs.
#   One that does not return (an interrupt) or fails on the way leaves them
#   recorded, and a recorded worker is refused, with nothing sent to it,
#   until the cluster is replaced. Nothing is waited for, so Ctrl-C returns
#   at once, even if a worker has stopped answering.

# Sends requests[[k]] to worker targets[k] (an index into the cluster) and
# returns the values of their answers, in order. `workers` is what the probe
# found out about them (NULL while probing). A worker whose request failed
# is named in the error; when the exchange itself fails, the worker that was
# lost is named where that can be told.
ask_workers <- function(cluster, workers, targets, requests, doing,
                        fun = worker_entry) {
  n <- length(cluster)
  refuse_out_of_step(cluster, workers, targets, doing)
  nodes <- cluster[targets]
  tag <- next_tag()
  requests <- lapply(requests, function(request) c(list(tag = tag), request))
  record_out_of_step(nodes, sprintf("was interrupted while %s", doing))
  answers <- tryCatch(parallel::clusterApply(nodes, requests, fun),
                      error = function(e) e)
  if (inherits(answers, "error")) {
    closed <- grepl("invalid connection", conditionMessage(answers), fixed = TRUE)
    record_out_of_step(nodes, sprintf("failed while %s", doing),
                       closed = if (closed) conditionMessage(answers))
    exchange_failed(workers, targets, n, doing, answers)
  }
  suspendInterrupts(forget_out_of_step(nodes))

  stale <- !vapply(answers, function(answer) {
    is.list(answer) && identical(answer$tag, tag)
  }, logical(1))
  if (any(stale)) {
    # Each of these still holds the answer to this request, unread.
    record_out_of_step(nodes[stale], "was answered out of turn")
    cluster_error(workers, targets[stale][1], n, doing, paste0(
      "its answer belongs to an earlier request, one that was interrupted ",
      "before the answer could be read, so this cluster is out of step with ",
      "this session. ", restart_advice()
    ))
  }
  failed <- which(!vapply(answers, function(answer) isTRUE(answer$ok), logical(1)))
  if (length(failed) > 0) {
    cluster_error(workers, targets[failed[1]], n, doing,
                  answers[[failed[1]]]$error, others = length(failed) - 1)
  }
  lapply(answers, `[[`, "value")
}

# Who the workers are, whether they run the same build of Velmo as this
# session, and which byte order they read.
probe_workers <- function(cluster) {
  check_workers_alive(cluster)
  n <- length(cluster)
  answers <- ask_workers(cluster, NULL, seq_len(n),
                         rep(list(list(fingerprint = build_fingerprint)), n),
                         "starting", fun = worker_probe)
  workers <- data.frame(
    host = vapply(answers, function(a) a$host, character(1)),
    pid = vapply(answers, function(a) as.integer(a$pid), integer(1)),
    endian = vapply(answers, function(a) a$endian, character(1)),
    stringsAsFactors = FALSE
  )
  version <- velmo_version()
  build <- session_build()
  for (i in seq_len(n)) {
    answer <- answers[[i]]
    if (!is.null(answer$error)) {
      cluster_error(workers, i, n, "loading Velmo", paste0(
        answer$error, "; install Velmo on that host, or make the worker's ",
        "library paths include it (e.g. parallel::clusterEvalQ(cl, ",
        ".libPaths(\"<library>\")))"
      ))
    }
    if (!identical(answer$version, version)) {
      cluster_error(workers, i, n, "loading Velmo", sprintf(paste0(
        "it has Velmo %s but this session has Velmo %s; install the same ",
        "build everywhere, so that results do not depend on which worker ",
        "computes them"), answer$version, version))
    }
    if (!identical(answer$build, build)) {
      part <- if (identical(answer$build[1], build[1])) "R code" else "compiled code"
      cluster_error(workers, i, n, "loading Velmo", sprintf(paste0(
        "it has another build of Velmo %s (its %s differs from this ",
        "session's); install the same build everywhere, e.g. one binary ",
        "package made with R CMD INSTALL --build, so that results do not ",
        "depend on which worker computes them"), version, part))
    }
  }
  workers
}

# The checksums of this session's build, computed once.
session_build <- function() {
  if (is.null(transport$build)) transport$build <- build_fingerprint()
  transport$build
}

# How data travels: serialised once here, in the byte order of the workers
# when they all share this session's (about twice as fast to write and to
# read as the portable format for double matrices), and sent as a raw
# vector, which the message carries as it is.
encode_for_workers <- function(x, workers) {
  native <- all(workers$endian == .Platform$endian)
  serialize(x, NULL, xdr = !native)
}

transport <- new.env(parent = emptyenv())
transport$out_of_step <- list()
transport$tags <- 0

# Tags and keys are counters, not random draws: the session's random number
# stream must not move.
next_tag <- function() {
  transport$tags <- transport$tags + 1
  sprintf("%d-%.0f", Sys.getpid(), transport$tags)
}

# The record holds the nodes themselves, so a cluster is recognised as the
# same one whatever object it is reached through (a subset, say), and a new
# cluster never is: each connection has an identity of its own.
# `closed` is the error of a cluster whose connections were found closed
# (a stopped cluster, most likely), which is what a later call reports too.
record_out_of_step <- function(nodes, why, closed = NULL) {
  forget_out_of_step(nodes)
  for (i in seq_along(nodes)) {
    transport$out_of_step <- c(transport$out_of_step, list(list(
      node = nodes[[i]], why = why, closed = closed
    )))
  }
}

forget_out_of_step <- function(nodes) {
  keep <- vapply(transport$out_of_step, function(entry) {
    !any(vapply(seq_along(nodes), function(i) identical(entry$node, nodes[[i]]),
                logical(1)))
  }, logical(1))
  transport$out_of_step <- transport$out_of_step[keep]
}

refuse_out_of_step <- function(cluster, workers, targets, doing) {
  if (length(transport$out_of_step) == 0) return(invisible())
  for (i in targets) {
    for (entry in transport$out_of_step) {
      if (identical(entry$node, cluster[[i]]) && !is.null(entry$closed)) {
        stop_closed(doing, entry$closed)
      }
      if (identical(entry$node, cluster[[i]])) {
        stop(cluster_condition(workers, i, sprintf(paste0(
          "%s is out of step with this session: an earlier request to it %s, ",
          "and its connection may still hold part of that request or its ",
          "answer. %s"), describe_worker(workers, i, length(cluster)),
          entry$why, restart_advice())))
      }
    }
  }
  invisible()
}

restart_advice <- function() {
  paste0("Stop the cluster with parallel::stopCluster() and start a new one ",
         "(a run interrupted or failed on it can go on there with `resume`).")
}

# An exchange that failed has left some workers with a request half-sent or
# an answer unread, and its error does not say which worker failed. A worker
# on this machine whose process is gone can be named; otherwise none is.
exchange_failed <- function(workers, targets, n, doing, error) {
  message <- sub("[.]?$", ".", conditionMessage(error))
  if (grepl("invalid connection", message, fixed = TRUE)) stop_closed(doing, message)
  lost <- lost_worker(workers, targets)
  advice <- paste0("The other workers may still hold parts of this request ",
                   "or answers to it, so the cluster cannot be used any more. ",
                   restart_advice())
  if (is.na(lost)) {
    stop(cluster_condition(NULL, NA, sprintf(
      "A worker of the cluster failed while %s: %s %s", doing, message, advice
    )))
  }
  cluster_error(workers, lost, n, doing, paste(
    message, "Its process is gone.", advice
  ))
}

stop_closed <- function(doing, message) {
  stop(cluster_condition(NULL, NA, sprintf(paste0(
    "The cluster cannot be reached while %s: %s Was it stopped with ",
    "parallel::stopCluster()? Start a new one."
  ), doing, sub("[.]?$", ".", message))))
}

lost_worker <- function(workers, targets) {
  if (is.null(workers) || .Platform$OS.type != "unix") return(NA_integer_)
  here <- Sys.info()[["nodename"]]
  for (i in targets) {
    if (identical(workers$host[i], here) && process_gone(workers$pid[i])) {
      return(i)
    }
  }
  NA_integer_
}

# A worker that died may linger as a zombie until its parent reaps it (a
# PSOCK worker's parent may be a container's init, which never does).
process_gone <- function(pid) {
  if (!isTRUE(tools::pskill(pid, 0L))) return(TRUE)
  state <- tryCatch(
    suppressWarnings(system2("ps", c("-o", "stat=", "-p", pid),
                             stdout = TRUE, stderr = FALSE)),
    error = function(e) character()
  )
  length(state) > 0 && startsWith(trimws(state[1]), "Z")
}

# "Worker i of n (...) failed while <doing>: <message>", as an error that
# handlers can catch by class and that says which worker and host.
cluster_error <- function(workers, i, n, doing, message, others = 0) {
  message <- sub("[.]?$", "", message)
  if (others > 0) {
    message <- sprintf("%s (and %d more worker%s failed)", message, others,
                       if (others == 1) "" else "s")
  }
  message <- paste0(message, ".")
  stop(cluster_condition(workers, i, sprintf(
    "%s failed while %s: %s", describe_worker(workers, i, n), doing, message
  )))
}

cluster_condition <- function(workers, i, message) {
  structure(
    class = c("velmo_cluster_error", "error", "condition"),
    list(message = message, call = NULL, worker = as.integer(i),
         host = if (is.null(workers) || is.na(i)) NA_character_ else workers$host[i])
  )
}

describe_worker <- function(workers, i, n) {
  if (is.null(workers)) return(sprintf("Worker %d of %d", i, n))
  sprintf("Worker %d of %d (host \"%s\", process %d)", i, n, workers$host[i],
          workers$pid[i])
}
