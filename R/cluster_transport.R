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
probe_workers <- function(cluster, timeout = Inf) {
  check_workers_alive(cluster)
  n <- length(cluster)
  request <- list(fingerprint = build_fingerprint, tempdir = tempdir())
  mode <- dispatch_mode(cluster)
  answers <- switch(
    mode,
    mirai = mirai_probe(cluster, request, timeout),
    socket = socket_probe(cluster, request, timeout),
    ask_workers(cluster, NULL, rep(list(request), n), "starting", fun = worker_probe)
  )
  workers <- data.frame(
    host = vapply(answers, function(a) a$host, character(1)),
    pid = vapply(answers, function(a) as.integer(a$pid), integer(1)),
    endian = vapply(answers, function(a) a$endian, character(1)),
    stringsAsFactors = FALSE
  )
  attr(workers, "pinned") <- mode != "mirai" && pinned_workers(cluster)
  n <- length(answers)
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
       fingerprint = build_fingerprint, probe = worker_probe, tempdir = tempdir())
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
  serialize(x, NULL, xdr = !native_workers(workers))
}

native_workers <- function(workers) {
  !is.null(workers) && all(workers$endian == .Platform$endian)
}

# Seconds, to the microsecond (proc.time() counts milliseconds only): the
# costs of blocks are measured with it.
clock <- function() as.double(Sys.time())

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
# cluster never is: each connection has an identity of its own, which also
# keys the record, so that an exchange with many workers looks its nodes up
# at once rather than one against each other.
# `closed` is the error of a cluster whose connections were found closed
# (a stopped cluster, most likely), which is what a later call reports too.
record_out_of_step <- function(nodes, why, closed = NULL) {
  forget_out_of_step(nodes)
  transport$out_of_step <- c(transport$out_of_step, lapply(nodes, function(node) {
    list(node = node, key = node_key(node), why = why, closed = closed)
  }))
}

forget_out_of_step <- function(nodes) {
  if (length(transport$out_of_step) == 0) return(invisible())
  transport$out_of_step <- transport$out_of_step[!recorded(nodes)]
  invisible()
}

# The identity of a node's connection (R numbers every connection it opens,
# and never reuses a number), or NA for a node without one.
node_key <- function(node) {
  con <- if (is.list(node)) node$con
  id <- if (inherits(con, "connection")) attr(con, "conn_id")
  if (typeof(id) == "externalptr") as.character(list(id)) else NA_character_
}

# Which entries of the record are about one of `nodes`.
recorded <- function(nodes) {
  entries <- transport$out_of_step
  keys <- vapply(entries, `[[`, "", "key")
  wanted <- vapply(nodes, node_key, "")
  hit <- !is.na(keys) & keys %in% wanted[!is.na(wanted)]
  for (k in which(is.na(keys))) {
    hit[k] <- any(vapply(nodes, identical, logical(1), entries[[k]]$node))
  }
  hit
}

# The entry recorded for a node, or NULL.
out_of_step_entry <- function(node) {
  entries <- transport$out_of_step
  if (length(entries) == 0) return(NULL)
  hit <- which(recorded(list(node)))
  if (length(hit) > 0) entries[[hit[1]]]
}

refuse_out_of_step <- function(nodes, workers, doing, which = seq_along(nodes)) {
  if (length(transport$out_of_step) == 0) return(invisible())
  for (i in which) {
    entry <- out_of_step_entry(nodes[[i]])
    if (is.null(entry)) next
    if (!is.null(entry$closed)) stop_closed(doing, entry$closed)
    stop(cluster_condition(sprintf(paste0(
      "%s is out of step with this session: an earlier request to it %s, ",
      "and its connection may still hold part of that request or its ",
      "answer. %s"), describe_worker(workers, i, length(nodes)),
      entry$why, restart_advice()), worker = i,
      host = if (!is.null(workers)) workers$host[i]))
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

# The first of the workers `among` (all by default) that ran on this
# machine and whose process is gone, or NA. A worker's connection can break
# a moment before its process is gone, so this looks again for up to
# `seconds`.
lost_worker <- function(workers, among = NULL, seconds = 1) {
  if (is.null(workers) || .Platform$OS.type != "unix") return(NA_integer_)
  here <- Sys.info()[["nodename"]]
  local <- intersect(among %||% seq_len(nrow(workers)), which(workers$host == here))
  if (length(local) == 0) return(NA_integer_)
  for (attempt in seq_len(max(1, round(seconds / 0.05)))) {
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
  if (file.exists(sprintf("/proc/%d/stat", as.integer(pid)))) {
    return(identical(substr(process_stat(pid)[1], 1L, 1L), "Z"))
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
                          subject = NULL, host = NULL, others_are = NULL) {
  message <- sub("[.]?$", "", message)
  if (others > 0) {
    message <- sprintf("%s (and %d more %s%s failed)", message, others,
                       others_are %||% if (is.null(subject)) "worker" else "block",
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

# How the blocks of a generation reach the workers: "socket" for the socket
# nodes of the parallel package (PSOCK, FORK and parallelly's clusters),
# whose connections this session reads itself, in whatever order the
# workers answer; "mirai" for a mirai cluster, whose tasks go through
# mirai's own interface; "apply" for any other cluster, through
# clusterApply().
dispatch_mode <- function(cluster) {
  if ((inherits(cluster, "miraiCluster") && is.character(attr(cluster, "id"))) ||
      inherits(cluster, "velmo_mirai_daemons")) {
    return("mirai")
  }
  socket <- vapply(seq_along(cluster), function(i) {
    node <- cluster[[i]]
    inherits(node, c("SOCKnode", "SOCK0node")) && inherits(node$con, "sockconn")
  }, logical(1))
  if (all(socket)) "socket" else "apply"
}

# The workers a prepared cluster still uses: those lost during the run
# (gone, or silent past the timeout) are left alone from then on.
live_workers <- function(prepared) {
  setdiff(seq_along(prepared$cluster), prepared$state$lost)
}

# A block goes to at most this many workers before the run stops.
cluster_block_attempts <- 3L

# Hands request(j) (the request for blocks[[j]]) to the live workers of
# a prepared socket cluster, the next one to each worker that answers, and
# returns their answers, in the order of the blocks, each with the index
# of the worker that computed it. While more blocks wait than there are
# workers, a worker gets its next block before it has answered the last:
# it finds it on its connection as soon as it is done, instead of waiting
# for its answer to be read and a new request written, and the requests
# are written without waiting for any answer. In factored batches (see
# factored_blocks()) only the blocks the plan marks go ahead that way, the
# second half of the first batch: the others are there to even out the end,
# and go only to workers that have nothing left.
# A worker whose connection closes or that
# has not answered within `timeout` seconds is lost for the rest of the
# run: its blocks go to other workers, with a warning that names it, and
# the run stops once a block has failed that way on
# `cluster_block_attempts` workers or no worker is left. A block whose
# computation failed (an error in the user's function) is not tried again:
# no more blocks are sent, those under way are read, and the failures are
# reported by the caller.
#
# The workers are recorded as out of step while the exchange runs, as in
# ask_workers(): an interrupt leaves them recorded, and a lost worker stays
# recorded.
socket_blocks <- function(prepared, request, blocks, doing, timeout = Inf) {
  cluster <- prepared$cluster
  workers <- prepared$workers
  live <- live_workers(prepared)
  # The live workers as the exchange goes on (lose() takes one out).
  serving <- live
  n <- length(cluster)
  nodes <- prepared_nodes(prepared)
  if (length(live) == 0) no_worker_left(prepared, doing)
  refuse_out_of_step(nodes, workers, doing, which = live)
  record_out_of_step(nodes[live], sprintf("was interrupted while %s", doing))
  tag <- next_tag()
  m <- length(blocks)
  ahead <- attr(blocks, "ahead")
  answers <- vector("list", m)
  attempts <- integer(m)
  queue <- seq_len(m)
  # The blocks sent to each worker and not yet answered, in the order it
  # computes them, and when the first of them started there.
  on <- rep(list(integer()), n)
  started <- numeric(n)
  alone <- logical(m)
  failed <- FALSE

  lose <- function(w, what) {
    held <- on[[w]]
    on[[w]] <<- integer()
    # Only the first had started: the others go again as if never sent.
    attempts[held[-1]] <<- attempts[held[-1]] - 1L
    j <- held[1]
    prepared$state$lost <- c(prepared$state$lost, w)
    serving <<- setdiff(serving, w)
    record_out_of_step(nodes[w], what)
    subject <- describe_worker(workers, w, n)
    if (attempts[j] >= cluster_block_attempts) {
      stop(cluster_condition(sprintf(paste0(
        "%s was lost while %s: %s. %s went to %d workers and was lost on ",
        "each, so the run stops here. %s"), subject, doing, what,
        describe_block(blocks, j, NULL), attempts[j], restart_advice()),
        worker = w, host = workers$host[w], block = j))
    }
    if (length(serving) == 0) {
      no_worker_left(prepared, doing, sprintf("the last, %s, %s", subject, what))
    }
    queue <<- c(held, queue)
    prepared$state$retried <- (prepared$state$retried %||% 0L) + length(held)
    rows <- vapply(held, function(k) {
      sprintf("%d to %d", blocks[[k]][1], blocks[[k]][length(blocks[[k]])])
    }, character(1))
    cluster_warning(sprintf(paste0(
      "%s was lost while %s: %s. %s (rows %s) %s to another worker, and the ",
      "run goes on without it."), subject, doing, what,
      if (length(held) == 1) "Its block" else "Its blocks",
      paste(rows, collapse = ", "), if (length(held) == 1) "goes" else "go"),
      worker = w, host = workers$host[w])
  }
  send <- function(w) {
    j <- queue[1]
    queue <<- queue[-1]
    attempts[j] <<- attempts[j] + 1L
    alone[j] <<- length(on[[w]]) == 0
    if (alone[j]) started[w] <<- clock()
    on[[w]] <<- c(on[[w]], j)
    sent <- send_block(nodes[[w]], c(list(tag = tag), request(j)), j,
                       fun = worker_call)
    if (inherits(sent, "error")) {
      if (is_closed(cluster, sent)) {
        record_out_of_step(nodes[live], sprintf("failed while %s", doing),
                           closed = conditionMessage(sent))
        stop_closed(doing, conditionMessage(sent))
      }
      lose(w, lost_words(workers, w))
    }
  }

  repeat {
    if (failed) queue <- integer()
    # Idle workers first, then a second block for each busy one while
    # more are left than there are workers to take them, or, in factored
    # batches, while the next is one that the plan lets go ahead.
    for (depth in 1:2) {
      for (w in serving) {
        if (length(queue) == 0) break
        if (depth == 2 && (if (is.null(ahead)) length(queue) < length(serving) else !ahead[queue[1]])) break
        if (length(on[[w]]) < depth && w %in% serving) send(w)
      }
    }
    busy <- which(lengths(on) > 0)
    if (length(busy) == 0) break
    now <- clock()
    wait <- if (is.finite(timeout)) max(0, min(started[busy]) + timeout - now)
    ready <- tryCatch(
      socketSelect(lapply(nodes[busy], `[[`, "con"), write = FALSE, timeout = wait),
      error = function(e) rep(TRUE, length(busy))
    )
    for (w in busy[ready]) {
      j <- on[[w]][1]
      message <- tryCatch(unserialize(nodes[[w]]$con), error = function(e) e)
      if (inherits(message, "error")) {
        lose(w, lost_words(workers, w))
        next
      }
      answer <- checked_answer(message, j, tag, nodes, workers, w, n, doing)
      on[[w]] <- on[[w]][-1]
      answer$worker <- w
      now <- clock()
      # A block that waited on the worker behind another has no round
      # trip of its own to learn from.
      if (alone[j]) answer$round_trip <- now - started[w]
      started[w] <- now
      answers[[j]] <- answer
      if (!isTRUE(answer$ok)) failed <- TRUE
    }
    if (is.finite(timeout)) {
      now <- clock()
      for (w in busy[!ready]) {
        if (length(on[[w]]) > 0 && now - started[w] >= timeout) {
          lose(w, sprintf("it did not answer within the timeout of %s seconds",
                          format(timeout)))
        }
      }
    }
  }
  suspendInterrupts(forget_out_of_step(nodes[serving]))
  answers
}

# The nodes of a prepared cluster, taken out of it once: a cluster's `[[`
# is a function call, and an exchange reaches every node several times.
prepared_nodes <- function(prepared) {
  nodes <- prepared$state$nodes
  if (is.null(nodes)) {
    nodes <- lapply(seq_along(prepared$cluster), function(i) prepared$cluster[[i]])
    prepared$state$nodes <- nodes
  }
  nodes
}

# One request on a worker's connection, as parallel's sendCall() writes it
# (the worker's loop answers with the snow tag `block`): TRUE, or the error
# of a write that failed.
# Worker `w`'s message as its answer to request `id` of exchange `tag`:
# an answer to anything else means the cluster is out of step with this
# session, which stops the exchange; a call that failed on the worker
# becomes a failed answer.
checked_answer <- function(message, id, tag, nodes, workers, w, n, doing) {
  answer <- message$value
  if (!identical(message$tag, id) || !is.list(answer) ||
      !identical(answer$tag, tag)) {
    record_out_of_step(nodes[w], "was answered out of turn")
    cluster_error(workers, w, n, doing, paste0(
      "its answer belongs to another request, so this cluster is out of ",
      "step with this session. ", restart_advice()))
  }
  if (!isTRUE(message$success)) {
    answer <- list(ok = FALSE, error = as.character(message$value))
  }
  answer
}

send_block <- function(node, request, block, fun = worker_entry) {
  message <- list(type = "EXEC", data = list(
    fun = fun, args = list(request), return = TRUE, tag = block
  ), tag = NULL)
  tryCatch({
    # Writing to a socket whose worker is gone raises SIGPIPE, which R
    # ignores with a warning of its own; the write error says the same.
    suppressWarnings(serialize(message, node$con, xdr = !inherits(node, "SOCK0node")))
    TRUE
  }, error = function(e) e)
}

# What happened to a worker whose connection closed, in words.
lost_words <- function(workers, w) {
  gone <- !is.na(lost_worker(workers, among = w, seconds = 0.5))
  if (gone) "its process is gone" else "its connection closed"
}

no_worker_left <- function(prepared, doing, last = NULL) {
  stop(cluster_condition(sprintf(paste0(
    "No worker of the cluster is left while %s%s: each was lost (gone, or ",
    "silent past the timeout). %s"), doing,
    if (!is.null(last)) paste0("; ", last) else "", restart_advice())))
}

# Blocks sent again during one exchange, said once it is over: the first
# that was lost, in words, and how many more went again. Each is counted in
# the run's `state`, whose count the run's result reports.
new_retries <- function() {
  first <- NULL
  count <- 0L
  list(
    add = function(what) {
      if (is.null(first)) first <<- what
      count <<- count + 1L
    },
    warn = function(state, to) {
      if (count == 0L) return(invisible())
      state$retried <- (state$retried %||% 0L) + count
      cluster_warning(sprintf(
        "%s. %s to %s again, and the run goes on.", first,
        if (count == 1L) "It went" else sprintf("It and %d more went", count - 1L), to))
    }
  )
}

cluster_warning <- function(message, worker = NA_integer_, host = NA_character_) {
  warning(structure(
    class = c("velmo_warning_cluster", "velmo_warning", "warning", "condition"),
    list(message = message, call = velmo_caller(), worker = as.integer(worker),
         host = host)
  ))
}

# A mirai cluster's blocks go through mirai's own interface, one task a
# block, which its daemons take as they free up. The first exchange of a
# run carries the reference data or the function with every block, and
# each daemon that computes one keeps it under the run's key; later blocks
# carry rows only, and a daemon that does not hold the key (one that
# connected since) answers so and gets the whole block again. A task that
# mirai reports lost (its daemon died, or it ran past `timeout`) goes to the
# daemons again, with a warning, at most `cluster_block_attempts` times.
# With no daemon connected, or none left, the run stops instead of waiting.
mirai_blocks <- function(prepared, blocks, op, rows, timeout = Inf) {
  doing <- "computing fitness"
  id <- mirai_id(prepared$cluster)
  daemons <- mirai_daemons(prepared, timeout, doing)
  tag <- next_tag()
  carried <- c(prepared$carried, build_check())
  request <- function(j, lean) {
    base <- list(tag = tag, op = op, key = prepared$key, population = rows(j))
    if (lean) c(base, list(held = TRUE)) else c(base, list(keep = TRUE), carried)
  }
  lean <- isTRUE(prepared$state$kept)
  # Every block is sent at once: mirai's dispatcher (of mirai::daemons(),
  # not of make_cluster()) hands the next one to a daemon as soon as it is
  # free, without a round trip to this session; without a dispatcher there
  # is one block per daemon. A block sent while every daemon had one waits
  # in the queue, so its round trip says nothing of what a block costs.
  m <- length(blocks)
  tasks <- vector("list", m)
  submitted <- numeric(m)
  queued <- logical(m)
  under_way <- 0L
  send <- function(j, whole) {
    submitted[j] <<- clock()
    queued[j] <<- under_way >= daemons$connected
    under_way <<- under_way + 1L
    tasks[[j]] <<- submit_task(id, request(j, lean && !whole), timeout,
                               entry = if (lean && !whole) worker_call else worker_entry)
  }
  for (j in seq_len(m)) send(j, FALSE)
  attempts <- rep(1L, m)
  retries <- new_retries()
  lost <- function(j, code) {
    what <- mirai_failure(code, timeout)
    if (code %in% c(7L, 19L, 31L)) what <- paste0(what, lost_daemon(prepared$workers))
    # The daemons are counted again next time.
    prepared$state$daemons <- NULL
    subject <- describe_block(blocks, j, NULL)
    if (attempts[j] >= cluster_block_attempts) {
      stop(cluster_condition(sprintf(paste0(
        "%s failed while %s: %s. It went to the daemons %d times and was lost ",
        "each time, so the run stops here; a run goes on with `resume`, on ",
        "this cluster or another."), subject, doing, what, attempts[j]),
        block = j))
    }
    retries$add(sprintf("%s was lost while %s: %s", subject, doing, what))
    attempts[j] <<- attempts[j] + 1L
    send(j, TRUE)
  }
  answers <- collect_tasks(id, tasks, timeout, doing, function(j, value) {
    under_way <<- under_way - 1L
    if (inherits(value, "errorValue") && !inherits(value, "miraiError")) {
      lost(j, as.integer(value))
      return(NULL)
    }
    if (inherits(value, "miraiError")) {
      return(list(ok = FALSE, error = sub("^Error[^:]*: ", "", as.character(value))))
    }
    if (is.list(value) && isTRUE(value$need)) {
      send(j, TRUE)
      return(NULL)
    }
    if (!queued[j]) value$round_trip <- clock() - submitted[j]
    value
  }, function() tasks)
  prepared$state$kept <- TRUE
  retries$warn(prepared$state, "the cluster's daemons")
  answers
}

submit_task <- function(id, request, timeout, entry = worker_entry) {
  mirai::mirai(entry(request), entry = entry, request = request,
               .timeout = if (is.finite(timeout)) timeout * 1000, .compute = id)
}

# Waits for the tasks (`current()` gives them as they are replaced), and
# hands each finished one to `take(j, value)`, which returns its answer,
# or NULL when it has sent the block again. Nothing here blocks in mirai:
# the tasks are polled, so that a cluster whose daemons are all gone stops
# the run instead of leaving it waiting.
collect_tasks <- function(id, tasks, timeout, doing, take, current) {
  m <- length(tasks)
  answers <- vector("list", m)
  open <- seq_len(m)
  pause <- 1e-4
  checked <- clock()
  # Blocks not yet sent are sent as others come back (by `take`), or never,
  # once one has failed.
  repeat {
    tasks <- current()
    sent <- open[!vapply(tasks[open], is.null, logical(1))]
    if (length(sent) == 0) break
    done <- sent[!vapply(tasks[sent], mirai::unresolved, logical(1))]
    if (length(done) == 0) {
      Sys.sleep(pause)
      pause <- min(2 * pause, 0.001)
      if (clock() - checked > 0.5) {
        checked <- clock()
        if (daemons_connected(id) == 0) {
          for (task in tasks[sent]) try(mirai::stop_mirai(task), silent = TRUE)
          no_daemon_left(doing)
        }
      }
      next
    }
    pause <- 1e-4
    for (j in done) {
      answer <- take(j, tasks[[j]]$data)
      if (!is.null(answer)) {
        answers[[j]] <- answer
        open <- setdiff(open, j)
      }
    }
  }
  answers
}

# The compute profile of a mirai cluster, or NULL (mirai's default one) for
# the daemons of `cluster = "mirai"`.
mirai_id <- function(cluster) {
  if (inherits(cluster, "velmo_mirai_daemons")) NULL else attr(cluster, "id")
}

has_dispatcher <- function(id) {
  status <- tryCatch(mirai::status(.compute = id), error = function(e) NULL)
  !is.null(status$mirai)
}

# How many workers a prepared cluster's blocks are shared among.
worker_count <- function(prepared) {
  if (prepared$mode == "mirai") {
    known <- prepared$state$daemons
    if (!is.null(known)) return(known$connected)
    return(max(1L, daemons_connected(mirai_id(prepared$cluster)), na.rm = TRUE))
  }
  length(live_workers(prepared))
}

# How many daemons a mirai cluster has connected and whether mirai's
# dispatcher hands out its tasks: asked once a run (mirai::status() is a
# round trip to the dispatcher), and again after a block was lost.
mirai_daemons <- function(prepared, timeout = Inf, doing = "computing fitness") {
  known <- prepared$state$daemons
  if (!is.null(known)) return(known)
  id <- mirai_id(prepared$cluster)
  wait_for_daemons(id, timeout, doing)
  known <- list(dispatcher = has_dispatcher(id),
                connected = max(1L, daemons_connected(id), na.rm = TRUE))
  prepared$state$daemons <- known
  known
}

daemons_connected <- function(id) {
  status <- tryCatch(mirai::status(.compute = id), error = function(e) NULL)
  connections <- status$connections
  if (!is.numeric(connections) || length(connections) != 1) return(NA_integer_)
  as.integer(connections)
}

# A cluster made with a URL waits for daemons that are started by hand or by
# a scheduler: up to `timeout` seconds (5 without one) for the first to
# connect.
wait_for_daemons <- function(id, timeout, doing) {
  grace <- if (is.finite(timeout)) timeout else 5
  started <- clock()
  repeat {
    connected <- daemons_connected(id)
    if (is.na(connected) || connected > 0) return(invisible())
    if (clock() - started >= grace) no_daemon_left(doing, grace)
    Sys.sleep(0.02)
  }
}

no_daemon_left <- function(doing, waited = NULL) {
  stop(cluster_condition(sprintf(paste0(
    "The mirai cluster has no daemon connected while %s%s: its daemons are ",
    "gone or were never started. Start daemons for it (mirai::launch_local() ",
    "or mirai::launch_remote()), or make a new cluster, and go on with ",
    "`resume`."), doing,
    if (!is.null(waited)) sprintf(" (waited %s seconds for one)", format(waited)) else "")))
}

# What mirai's error value for a lost task means, in words.
mirai_failure <- function(code, timeout) {
  switch(
    as.character(code),
    "5" = sprintf("it did not finish within the timeout of %s seconds", format(timeout)),
    "7" = "its connection was closed",
    "19" = "the connection to its daemon was reset (the daemon died, or its host went away)",
    "20" = "it was cancelled",
    "31" = "the connection to its daemon was shut down",
    sprintf("mirai's transport failed (its error value %d)", code)
  )
}

# ", and the daemon on host "h", process 123, is gone", for a daemon of
# this machine whose process is gone; "" when none is found.
lost_daemon <- function(workers) {
  i <- lost_worker(workers)
  if (is.na(i)) return("")
  sprintf("; the daemon on host \"%s\", process %d, is gone", workers$host[i],
          workers$pid[i])
}

# The probe of a mirai cluster: one task per node, each taken by whichever
# daemon is free.
mirai_probe <- function(cluster, request, timeout) {
  id <- mirai_id(cluster)
  wait_for_daemons(id, timeout, "starting")
  request$tag <- next_tag()
  n <- if (inherits(cluster, "velmo_mirai_daemons")) {
    max(1L, daemons_connected(id), na.rm = TRUE)
  } else {
    length(cluster)
  }
  tasks <- lapply(seq_len(n), function(i) {
    submit_task(id, request, timeout, entry = worker_probe)
  })
  collect_tasks(id, tasks, timeout, "starting", function(j, value) {
    if (inherits(value, "errorValue") || !is.list(value)) {
      code <- if (inherits(value, "errorValue")) as.integer(value) else NA_integer_
      stop(cluster_condition(sprintf(paste0(
        "A daemon of the mirai cluster was lost while starting: %s. Start ",
        "daemons for it again, or make a new cluster."),
        if (is.na(code)) "it gave no answer" else mirai_failure(code, timeout))))
    }
    value$value
  }, function() tasks)
}

# The probe of a socket cluster, read worker by worker, so that one that
# is lost on the way is named (by its host and its index).
socket_probe <- function(cluster, request, timeout) {
  n <- length(cluster)
  nodes <- lapply(seq_len(n), function(i) cluster[[i]])
  doing <- "starting"
  refuse_out_of_step(nodes, NULL, doing)
  record_out_of_step(nodes, sprintf("was interrupted while %s", doing))
  request$tag <- next_tag()
  lost <- function(i, what) {
    host <- if (is.character(nodes[[i]]$host)) nodes[[i]]$host[1] else NA_character_
    record_out_of_step(nodes[i], sprintf("failed while %s", doing))
    stop(cluster_condition(sprintf(paste0(
      "Worker %d of %d (host \"%s\") failed while %s: %s. %s"), i, n, host,
      doing, what, restart_advice()), worker = i, host = host))
  }
  for (i in seq_len(n)) {
    sent <- send_block(nodes[[i]], request, i, fun = worker_probe)
    if (inherits(sent, "error")) {
      if (is_closed(cluster, sent)) {
        record_out_of_step(nodes, sprintf("failed while %s", doing),
                           closed = conditionMessage(sent))
        stop_closed(doing, conditionMessage(sent))
      }
      lost(i, "it was lost, its connection closed (is its process gone?)")
    }
  }
  started <- clock()
  answers <- vector("list", n)
  for (i in seq_len(n)) {
    wait <- if (is.finite(timeout)) max(0, started + timeout - clock())
    ready <- tryCatch(socketSelect(list(nodes[[i]]$con), timeout = wait),
                      error = function(e) TRUE)
    if (!ready) {
      lost(i, sprintf("it did not answer within the timeout of %s seconds", format(timeout)))
    }
    answer <- tryCatch(unserialize(nodes[[i]]$con), error = function(e) e)
    if (inherits(answer, "error")) {
      lost(i, "it was lost, its connection closed (is its process gone?)")
    }
    if (!identical(answer$tag, i) || !identical(answer$value$tag, request$tag)) {
      lost(i, paste0(
        "its answer belongs to an earlier request, one that was interrupted ",
        "before the answer could be read, so this cluster is out of step with ",
        "this session"))
    }
    answers[[i]] <- answer$value$value
  }
  suspendInterrupts(forget_out_of_step(nodes))
  answers
}

# Single individuals over the live workers of a prepared socket cluster, for
# velmo(schedule = "steady"), with no barrier: each worker holds up to
# `depth` of them, and the next is sent as soon as one comes back. With two,
# a worker finds its next individual waiting on its connection when it
# finishes one, so that neither the exchange nor this session's breeding
# leaves it idle. send(id, row) hands individual `id` (a one-row matrix) to
# the free worker that holds fewest; receive() waits for the next that comes
# back, list(id, value, worker); free() and pending() count the places left
# and the individuals held or waiting for a worker; drain() reads and drops
# whatever the workers still hold. A worker that is lost (its connection
# closed, or silent past `timeout` on the individual it is computing) is
# left out, with a warning, and what it held goes to the next workers that
# free up; the run stops once an individual has been lost on
# `cluster_block_attempts` workers or none is left. An error in the user's
# function stops the run once the other workers' answers have been read.
#
# The workers are recorded as out of step from the first send until drain()
# has read every answer: an interrupt, or an error, leaves them recorded.
socket_pool <- function(prepared, timeout = Inf, depth = 2L, op = "user_fitness") {
  cluster <- prepared$cluster
  workers <- prepared$workers
  n <- length(cluster)
  nodes <- lapply(seq_len(n), function(i) cluster[[i]])
  doing <- "computing fitness"
  live <- live_workers(prepared)
  if (length(live) == 0) no_worker_left(prepared, doing)
  refuse_out_of_step(nodes, workers, doing, which = live)
  record_out_of_step(nodes[live], sprintf("was interrupted while %s", doing))
  tag <- next_tag()
  # The individuals each worker holds, in the order it computes them, and
  # when it started on the first.
  on <- rep(list(numeric()), n)
  started <- numeric(n)
  held <- new.env(parent = emptyenv())
  attempts <- new.env(parent = emptyenv())
  queue <- numeric()
  name <- function(id) sprintf("%.0f", id)
  places <- function() {
    w <- live_workers(prepared)
    w[lengths(on[w]) < depth]
  }

  put <- function(w, id) {
    if (length(on[[w]]) == 0L) started[w] <<- clock()
    on[[w]] <<- c(on[[w]], id)
    assign(name(id), (get0(name(id), attempts) %||% 0L) + 1L, envir = attempts)
    sent <- send_block(nodes[[w]], c(list(tag = tag), get(name(id), held)), id,
                       fun = worker_call)
    if (inherits(sent, "error")) {
      if (is_closed(cluster, sent)) {
        record_out_of_step(nodes[live_workers(prepared)], sprintf("failed while %s", doing),
                           closed = conditionMessage(sent))
        stop_closed(doing, conditionMessage(sent))
      }
      lose(w, lost_words(workers, w))
    }
  }
  dispatch <- function() {
    repeat {
      free <- places()
      if (length(queue) == 0 || length(free) == 0) break
      id <- queue[1]
      queue <<- queue[-1]
      put(free[which.min(lengths(on[free]))], id)
    }
  }
  lose <- function(w, what, again = TRUE) {
    ids <- on[[w]]
    on[[w]] <<- numeric()
    prepared$state$lost <- c(prepared$state$lost, w)
    record_out_of_step(nodes[w], what)
    if (!again) return(invisible())
    subject <- describe_worker(workers, w, n)
    for (id in ids) {
      tries <- get(name(id), attempts)
      if (tries >= cluster_block_attempts) {
        stop(cluster_condition(sprintf(paste0(
          "%s was lost while %s: %s. Individual %s went to %d workers and was ",
          "lost on each, so the run stops here. %s"), subject, doing, what,
          name(id), tries, restart_advice()), worker = w, host = workers$host[w]))
      }
    }
    if (length(live_workers(prepared)) == 0) {
      no_worker_left(prepared, doing, sprintf("the last, %s, %s", subject, what))
    }
    queue <<- c(ids, queue)
    cluster_warning(sprintf(paste0(
      "%s was lost while %s: %s. The individuals it held go to other ",
      "workers, and the run goes on without it."), subject, doing, what),
      worker = w, host = workers$host[w])
    dispatch()
  }
  # The next answer of the ready worker that has been computing longest, or
  # NULL when none was ready (a worker past the timeout is then lost).
  next_answer <- function(again = TRUE) {
    busy <- which(lengths(on) > 0L)
    wait <- if (is.finite(timeout)) max(0, min(started[busy]) + timeout - clock())
    ready <- tryCatch(
      socketSelect(lapply(nodes[busy], `[[`, "con"), write = FALSE, timeout = wait),
      error = function(e) rep(TRUE, length(busy))
    )
    if (!any(ready)) {
      now <- clock()
      for (w in busy[now - started[busy] >= timeout]) {
        lose(w, sprintf("it did not answer within the timeout of %s seconds",
                        format(timeout)), again)
      }
      return(NULL)
    }
    w <- busy[ready][which.min(started[busy[ready]])]
    message <- tryCatch(unserialize(nodes[[w]]$con), error = function(e) e)
    if (inherits(message, "error")) {
      lose(w, lost_words(workers, w), again)
      return(NULL)
    }
    id <- on[[w]][1]
    on[[w]] <<- on[[w]][-1]
    # It starts on the next one it holds as it sends this answer.
    started[w] <<- clock()
    answer <- checked_answer(message, id, tag, nodes, workers, w, n, doing)
    list(id = id, answer = answer, worker = w)
  }
  drain <- function() {
    queue <<- numeric()
    while (any(lengths(on) > 0L)) next_answer(again = FALSE)
    suspendInterrupts(forget_out_of_step(nodes[live_workers(prepared)]))
  }

  list(
    free = function() {
      w <- live_workers(prepared)
      max(0L, sum(depth - lengths(on[w])) - length(queue))
    },
    pending = function() sum(lengths(on)) + length(queue),
    send = function(id, row) {
      assign(name(id), list(op = op, key = prepared$key,
                            population = encode_for_workers(row, workers)),
             envir = held)
      queue <<- c(queue, id)
      dispatch()
    },
    receive = function() {
      repeat {
        got <- next_answer()
        if (is.null(got)) next
        answer <- got$answer
        problem <- if (!isTRUE(answer$ok)) {
          answer$error
        } else {
          tryCatch({
            as_fitness_values(answer$value, 1L)
            NULL
          }, error = function(e) {
            sprintf("for individual %s, %s", name(got$id),
                    sub("[.]$", "", conditionMessage(e)))
          })
        }
        if (!is.null(problem)) {
          drain()
          cluster_error(workers, got$worker, n, doing, problem)
        }
        rm(list = name(got$id), envir = held)
        rm(list = name(got$id), envir = attempts)
        dispatch()
        return(list(id = got$id, value = as_fitness_values(answer$value, 1L),
                    worker = got$worker))
      }
    },
    drain = drain
  )
}

# Single individuals over the daemons of `cluster = "mirai"`, for
# velmo(schedule = "steady"): mirai's dispatcher hands each task to a free
# daemon, and up to `depth` tasks per connected daemon are under way, so
# that a daemon finds its next one waiting. The same interface as
# socket_pool(); `worker` is NA, as a task may go to any daemon. The first
# tasks carry the function and what it needs, and a daemon that computes
# one keeps it under the run's key; later tasks carry the row only, and a
# daemon that does not hold the key (one that connected since) answers so
# and gets the whole task again. A task that mirai reports lost (its daemon
# died, or it ran past `timeout`) goes to the daemons again, with a
# warning, at most `cluster_block_attempts` times. drain() cancels what is
# still under way: the daemons need nothing read back.
mirai_pool <- function(prepared, timeout = Inf, depth = 2L, op = "user_fitness") {
  doing <- "computing fitness"
  id <- mirai_id(prepared$cluster)
  wait_for_daemons(id, timeout, doing)
  tag <- next_tag()
  carried <- c(prepared$carried, build_check())
  flight <- new.env(parent = emptyenv())
  under_way <- numeric()
  name <- function(j) sprintf("%.0f", j)
  daemons <- function() max(1L, daemons_connected(id), na.rm = TRUE)

  submit <- function(j, whole = FALSE) {
    entry <- get(name(j), flight)
    base <- list(tag = tag, op = op, key = prepared$key, population = entry$rows)
    lean <- isTRUE(prepared$state$kept) && !whole
    request <- if (lean) c(base, list(held = TRUE)) else c(base, list(keep = TRUE), carried)
    entry$task <- submit_task(id, request, timeout,
                              entry = if (lean) worker_call else worker_entry)
    assign(name(j), entry, envir = flight)
  }
  lost <- function(j, code) {
    entry <- get(name(j), flight)
    what <- mirai_failure(code, timeout)
    subject <- sprintf("Individual %s", name(j))
    if (entry$attempts >= cluster_block_attempts) {
      stop(cluster_condition(sprintf(paste0(
        "%s was lost while %s: %s. It went to the daemons %d times and was ",
        "lost each time, so the run stops here; start a new run, on this ",
        "cluster or another."), subject, doing, what, entry$attempts)))
    }
    entry$attempts <- entry$attempts + 1L
    assign(name(j), entry, envir = flight)
    cluster_warning(sprintf(paste0(
      "%s was lost while %s: %s. It goes to the cluster's daemons again, and ",
      "the run goes on."), subject, doing, what))
    submit(j, TRUE)
  }
  drain <- function() {
    for (j in under_way) try(mirai::stop_mirai(get(name(j), flight)$task), silent = TRUE)
    under_way <<- numeric()
    rm(list = ls(flight), envir = flight)
  }

  list(
    free = function() max(0L, depth * daemons() - length(under_way)),
    pending = function() length(under_way),
    send = function(j, row) {
      assign(name(j), list(rows = encode_for_workers(row, prepared$workers),
                           attempts = 1L), envir = flight)
      under_way <<- c(under_way, j)
      submit(j)
    },
    receive = function() {
      pause <- 1e-4
      checked <- clock()
      repeat {
        for (j in under_way) {
          entry <- get(name(j), flight)
          if (mirai::unresolved(entry$task)) next
          value <- entry$task$data
          if (inherits(value, "errorValue") && !inherits(value, "miraiError")) {
            lost(j, as.integer(value))
            next
          }
          if (is.list(value) && isTRUE(value$need)) {
            submit(j, TRUE)
            next
          }
          if (is.list(value) && !is.null(value$probe)) {
            drain()
            stop(cluster_condition(probe_problem(value$probe, "A daemon of the cluster"),
                                   host = value$probe$host))
          }
          problem <- if (inherits(value, "miraiError")) {
            sub("^Error[^:]*: ", "", as.character(value))
          } else if (!is.list(value) || !isTRUE(value$ok)) {
            if (is.list(value)) value$error %||% "it failed" else "it gave no answer"
          } else {
            tryCatch({
              as_fitness_values(value$value, 1L)
              NULL
            }, error = function(e) {
              sprintf("for individual %s, %s", name(j),
                      sub("[.]$", "", conditionMessage(e)))
            })
          }
          if (!is.null(problem)) {
            drain()
            stop(cluster_condition(sprintf("A daemon of the cluster failed while %s: %s.",
                                           doing, sub("[.]?$", "", problem))))
          }
          prepared$state$kept <- TRUE
          under_way <<- under_way[under_way != j]
          rm(list = name(j), envir = flight)
          return(list(id = j, value = as_fitness_values(value$value, 1L),
                      worker = NA_integer_))
        }
        Sys.sleep(pause)
        pause <- min(2 * pause, 0.001)
        if (clock() - checked > 0.5) {
          checked <- clock()
          if (identical(daemons_connected(id), 0L)) {
            drain()
            no_daemon_left(doing)
          }
        }
      }
    },
    drain = drain
  )
}
