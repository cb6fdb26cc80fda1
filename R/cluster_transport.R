# Talking to the workers of a cluster, through the parallel package's
# exported interface only, so that any cluster it accepts works: PSOCK and
# FORK clusters, parallelly's, mirai's make_cluster(), and clusters of other
# packages built on the same generics. Every exchange goes to the whole
# cluster through clusterApply(), which every such cluster supports.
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

# Sends requests[[i]] to worker i, one request to every worker of the
# cluster, and returns the values of their answers, in order. Exchanges
# always go to the whole cluster: a mirai cluster cannot be subset, so a
# worker without work gets a request to do nothing. `workers` is what the
# probe found out about them (NULL while probing). A worker whose request
# failed is named in the error (by `name(i, answer)` where given); when the
# exchange itself fails, the worker that was lost is named where that can
# be told.
ask_workers <- function(cluster, workers, requests, doing, fun = worker_entry,
                        name = NULL) {
  n <- length(cluster)
  nodes <- lapply(seq_len(n), function(i) cluster[[i]])
  # Each request to a mirai cluster's node waits for an answer of its own,
  # so no answer can be read for a later request: only the tags guard it.
  guarded <- !inherits(cluster, "miraiCluster")
  if (guarded) refuse_out_of_step(nodes, workers, doing)
  tag <- next_tag()
  requests <- lapply(requests, function(request) c(list(tag = tag), request))
  if (guarded) record_out_of_step(nodes, sprintf("was interrupted while %s", doing))
  answers <- tryCatch(parallel::clusterApply(cluster, requests, fun),
                      error = function(e) e)
  if (inherits(answers, "error")) {
    closed <- is_closed(cluster, answers)
    if (guarded) {
      record_out_of_step(nodes, sprintf("failed while %s", doing),
                         closed = if (closed) conditionMessage(answers))
    }
    exchange_failed(cluster, workers, doing, answers, closed)
  }
  if (guarded) suspendInterrupts(forget_out_of_step(nodes))

  stale <- !vapply(answers, function(answer) {
    is.list(answer) && identical(answer$tag, tag)
  }, logical(1))
  if (any(stale)) {
    # Each of these still holds the answer to this request, unread.
    record_out_of_step(nodes[stale], "was answered out of turn")
    cluster_error(workers, which(stale)[1], n, doing, paste0(
      "its answer belongs to an earlier request, one that was interrupted ",
      "before the answer could be read, so this cluster is out of step with ",
      "this session. ", restart_advice()
    ))
  }
  failed <- which(!vapply(answers, function(answer) isTRUE(answer$ok), logical(1)))
  if (length(failed) > 0) {
    i <- failed[1]
    answer <- answers[[i]]
    subject <- if (!is.null(name)) name(i, answer)
    if (!is.null(answer$probe)) {
      stop(cluster_condition(probe_problem(answer$probe, subject %||% "A worker"),
                             host = answer$probe$host,
                             block = if (!is.null(name)) i))
    }
    cluster_error(workers, i, n, doing, answer$error,
                  others = length(failed) - 1, subject = subject,
                  host = answer$where$host)
  }
  lapply(answers, `[[`, "value")
}

# Whether each worker of the cluster is a process of its own, reached
# through a connection of its own, as in PSOCK, FORK and parallelly's
# clusters: only then does what one request leaves on a worker wait there
# for the next. A mirai cluster's nodes hand each request to whichever of
# its daemons takes it, so the same node reaches different daemons from
# one call to the next.
pinned_workers <- function(cluster) {
  all(vapply(seq_along(cluster), function(i) {
    inherits(cluster[[i]]$con, "connection")
  }, logical(1)))
}

# Who the workers are, whether they run the same build of Velmo as this
# session, and which byte order they read.
probe_workers <- function(cluster) {
  check_workers_alive(cluster)
  n <- length(cluster)
  answers <- ask_workers(cluster, NULL,
                         rep(list(list(fingerprint = build_fingerprint)), n),
                         "starting", fun = worker_probe)
  workers <- data.frame(
    host = vapply(answers, function(a) a$host, character(1)),
    pid = vapply(answers, function(a) as.integer(a$pid), integer(1)),
    endian = vapply(answers, function(a) a$endian, character(1)),
    stringsAsFactors = FALSE
  )
  attr(workers, "pinned") <- pinned_workers(cluster)
  for (i in seq_len(n)) {
    problem <- probe_problem(answers[[i]], describe_worker(workers, i, n))
    if (!is.null(problem)) {
      stop(cluster_condition(problem, worker = if (attr(workers, "pinned")) i,
                             host = workers$host[i]))
    }
  }
  workers
}

# What is wrong with a worker that a probe found, as the message of an
# error about `subject`, or NULL if it has the same build as this session.
probe_problem <- function(answer, subject) {
  version <- velmo_version()
  problem <- if (!is.null(answer$error)) {
    paste0(
      answer$error, "; install Velmo on that host, or make the worker's ",
      "library paths include it (e.g. parallel::clusterEvalQ(cl, ",
      ".libPaths(\"<library>\")))"
    )
  } else if (!identical(answer$version, version)) {
    sprintf(paste0(
      "it has Velmo %s but this session has Velmo %s; install the same ",
      "build everywhere, so that results do not depend on which worker ",
      "computes them"), answer$version, version)
  } else if (!identical(answer$build, session_build())) {
    part <- if (identical(answer$build[1], session_build()[1])) "R code" else "compiled code"
    sprintf(paste0(
      "it has another build of Velmo %s (its %s differs from this ",
      "session's); install the same build everywhere, e.g. one binary ",
      "package made with R CMD INSTALL --build, so that results do not ",
      "depend on which worker computes them"), version, part)
  }
  if (is.null(problem)) return(NULL)
  if (!grepl("process", subject, fixed = TRUE)) {
    subject <- sprintf("%s (host \"%s\", process %d)", subject, answer$host,
                       as.integer(answer$pid))
  }
  sprintf("%s failed while loading Velmo: %s.", subject, problem)
}

# What a request that carries everything it needs also carries, so that the
# worker that takes it can check that it runs the same build.
build_check <- function() {
  list(build = session_build(), version = velmo_version(),
       fingerprint = build_fingerprint, probe = worker_probe)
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
# Without `workers` (a future plan's, unknown until a block runs), it is the
# portable format.
encode_for_workers <- function(x, workers) {
  native <- !is.null(workers) && all(workers$endian == .Platform$endian)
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
  for (node in nodes) {
    transport$out_of_step <- c(transport$out_of_step, list(list(
      node = node, why = why, closed = closed
    )))
  }
}

forget_out_of_step <- function(nodes) {
  keep <- vapply(transport$out_of_step, function(entry) {
    !any(vapply(nodes, identical, logical(1), entry$node))
  }, logical(1))
  transport$out_of_step <- transport$out_of_step[keep]
}

refuse_out_of_step <- function(nodes, workers, doing) {
  if (length(transport$out_of_step) == 0) return(invisible())
  for (i in seq_along(nodes)) {
    for (entry in transport$out_of_step) {
      if (identical(entry$node, nodes[[i]]) && !is.null(entry$closed)) {
        stop_closed(doing, entry$closed)
      }
      if (identical(entry$node, nodes[[i]])) {
        stop(cluster_condition(sprintf(paste0(
          "%s is out of step with this session: an earlier request to it %s, ",
          "and its connection may still hold part of that request or its ",
          "answer. %s"), describe_worker(workers, i, length(nodes)),
          entry$why, restart_advice()), worker = i,
          host = if (!is.null(workers)) workers$host[i]))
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
# A mirai cluster's other daemons are not affected: the cluster stays usable.
exchange_failed <- function(cluster, workers, doing, error, closed) {
  message <- sub("[.]?$", ".", conditionMessage(error))
  if (closed) stop_closed(doing, message)
  n <- length(cluster)
  lost <- lost_worker(workers)
  advice <- if (inherits(cluster, "miraiCluster")) {
    paste0("The request it held is lost, and a run stops there; the ",
           "cluster's other daemons go on serving it, and a run goes on ",
           "with `resume`, on this cluster or another.")
  } else {
    paste0("The other workers may still hold parts of this request ",
           "or answers to it, so the cluster cannot be used any more. ",
           restart_advice())
  }
  if (is.na(lost)) {
    stop(cluster_condition(sprintf(
      "A worker of the cluster failed while %s: %s %s", doing, message, advice
    )))
  }
  cluster_error(workers, lost, n, doing, paste(
    message, "Its process is gone.", advice
  ))
}

# A stopped PSOCK or FORK cluster has closed connections; a stopped mirai
# cluster refuses to send.
is_closed <- function(cluster, error) {
  message <- conditionMessage(error)
  grepl("invalid connection", message, fixed = TRUE) ||
    (inherits(cluster, "miraiCluster") && grepl("no longer active|not active|inactive", message))
}

stop_closed <- function(doing, message) {
  stop(cluster_condition(sprintf(paste0(
    "The cluster cannot be reached while %s: %s Was it stopped with ",
    "parallel::stopCluster()? Start a new one."
  ), doing, sub("[.]?$", ".", message))))
}

# A worker's connection can break a moment before its process is gone, so
# this looks again for up to a second.
lost_worker <- function(workers) {
  if (is.null(workers) || .Platform$OS.type != "unix") return(NA_integer_)
  here <- Sys.info()[["nodename"]]
  local <- which(workers$host == here)
  if (length(local) == 0) return(NA_integer_)
  for (attempt in 1:20) {
    for (i in local) {
      if (process_gone(workers$pid[i])) return(i)
    }
    Sys.sleep(0.05)
  }
  NA_integer_
}

# A worker that died may linger as a zombie until its parent reaps it (a
# PSOCK worker's parent may be a container's init, which never does).
process_gone <- function(pid) {
  if (!isTRUE(tools::pskill(pid, 0L))) return(TRUE)
  # Linux says it in /proc without a child process (which, under a memory
  # checker's preloaded runtime, `ps` may not survive).
  stat <- sprintf("/proc/%d/stat", as.integer(pid))
  if (file.exists(stat)) {
    line <- tryCatch(readLines(stat, n = 1L, warn = FALSE), error = function(e) "")
    # The state follows the command name, which is in parentheses and may
    # hold spaces of its own.
    state <- sub("^.*\\) ", "", line)
    return(length(state) == 1L && startsWith(state, "Z"))
  }
  state <- tryCatch(
    suppressWarnings(system2("ps", c("-o", "stat=", "-p", pid),
                             stdout = TRUE, stderr = FALSE)),
    error = function(e) character()
  )
  length(state) > 0 && startsWith(trimws(state[1]), "Z")
}

# "Worker i of n (...) failed while <doing>: <message>", as an error that
# handlers can catch by class and that says which worker and host; a
# `subject` (a block, say) replaces the worker's description.
cluster_error <- function(workers, i, n, doing, message, others = 0,
                          subject = NULL, host = NULL) {
  message <- sub("[.]?$", "", message)
  if (others > 0) {
    message <- sprintf("%s (and %d more %s%s failed)", message, others,
                       if (is.null(subject)) "worker" else "block",
                       if (others == 1) "" else "s")
  }
  message <- paste0(message, ".")
  pinned <- is.null(workers) || isTRUE(attr(workers, "pinned"))
  if (is.null(host) && !is.null(workers)) host <- workers$host[i]
  blocks <- !is.null(subject)
  if (!blocks) subject <- describe_worker(workers, i, n)
  stop(cluster_condition(
    sprintf("%s failed while %s: %s", subject, doing, message),
    worker = if (pinned) i, host = host, block = if (blocks) i
  ))
}

cluster_condition <- function(message, worker = NULL, host = NULL, block = NULL) {
  new_velmo_error(
    message, "cluster",
    worker = if (is.null(worker)) NA_integer_ else as.integer(worker),
    host = if (is.null(host)) NA_character_ else host,
    block = if (is.null(block)) NA_integer_ else as.integer(block)
  )
}

# Workers of a cluster whose nodes are not pinned to processes (a mirai
# cluster's) are told apart by host and process only.
describe_worker <- function(workers, i, n) {
  if (is.null(workers)) return(sprintf("Worker %d of %d", i, n))
  if (!isTRUE(attr(workers, "pinned"))) {
    return(sprintf("A daemon of the cluster (host \"%s\", process %d)",
                   workers$host[i], workers$pid[i]))
  }
  sprintf("Worker %d of %d (host \"%s\", process %d)", i, n, workers$host[i],
          workers$pid[i])
}
