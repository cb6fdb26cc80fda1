#' Keep reference data or a fitness function on the workers of a cluster
#'
#' Fitness is the part of a Velmo run that can be spread over the workers
#' of a cluster from the \pkg{parallel} package: every individual's fitness
#' is independent of the others. `prepare_cluster()` checks that every worker
#' runs the same build of Velmo as this session and sends each worker, once,
#' what it needs to compute fitness: the reference data for the built-in
#' squared error, or your own `fitness` function together with the global
#' variables it uses. The result can be passed as `cluster` to
#' [evaluate_fitness()] and [velmo()] as often as needed; each call then
#' sends only the population. `release_cluster()` frees the workers' copy
#' again (the cluster itself keeps running until you call
#' [parallel::stopCluster()]).
#'
#' Passing a plain cluster to [velmo()] or [evaluate_fitness()] does the
#' same for the length of that one call: what the workers need goes to them
#' when the call starts (for the squared error, once the first population is
#' worth sending) and is freed when it ends. Prepare the cluster once when
#' you make many calls with the same reference data or function.
#'
#' @section When a cluster pays:
#' Sending a population to the workers costs time in proportion to its size
#' (rows x genes). With the \pkg{parallel} package's default sockets every
#' message of more than 4 KiB, to a worker or back, usually also waits about
#' 40 ms for a delayed TCP acknowledgement; on R 4.2 and later the option
#' `socketOptions = "no-delay"` (TCP_NODELAY), set in the session and on the
#' workers before the cluster is made, removes that wait (see the examples
#' below). Your own fitness function is worth spreading when a generation's
#' fitness takes much longer than this, e.g. a model fit or a simulation per
#' individual: its populations always go to the workers.
#'
#' The built-in squared error costs rows x genes x samples, and one core
#' computes billions of squared differences a second, so it only
#' gains from a cluster when the reference data has many samples. A
#' population is sent to the workers only if the reference data has at
#' least `getOption("velmo.cluster_min_samples")` samples (by default
#' `r cluster_min_samples_default`) and splitting the population saves at
#' least `getOption("velmo.cluster_min_work")` squared differences (by
#' default `r format(cluster_min_work_default, scientific = TRUE)`:
#' genes x samples for each row this session no longer computes itself, i.e.
#' rows minus the rows of the largest block). Otherwise it is scored in the
#' calling session, with identical results. Both options take a single
#' non-negative number (`Inf` keeps every population in the session); set
#' both to 0 to send every population to the workers. The defaults come
#' from two local workers with default sockets; with no-delay sockets the
#' cluster gains from less work. The measurements are in `bench/README.md`
#' of the package's source repository. Faster links or slower cores
#' favour the cluster; measure yours with `bench/cluster.R` from the package
#' sources.
#'
#' @section How the work is split:
#' For the built-in squared error the population's rows are split into one
#' contiguous block per worker, as even in size as possible. Your own
#' function may take longer for some rows than for others, so its rows go
#' in more, smaller blocks than there are workers, and each worker takes
#' the next block as soon as it has answered. In the first generation each
#' block takes a share of the rows still left (one part in twice the number
#' of workers), so the first blocks are large and the last ones small. From
#' then on, with the spread of the rows' costs measured in the generation
#' before, the blocks come in batches of one equal block per worker, each
#' batch a smaller part of the rows left than the one before: rows of
#' little spread go almost all in the first batch, uneven ones in more,
#' smaller batches. The smallest block has as many
#' rows as keep what a block costs beyond its computation (measured in the
#' previous generation) near a tenth of that computation: single rows for
#' slow objectives, a few rows for objectives of a millisecond. Rows whose
#' cost varied little in the previous generation (so little that the
#' slowest of even blocks would keep the others waiting for less than about
#' 2% of the time) go in one block per worker instead. On a PSOCK or FORK
#' cluster a worker is sent its next block before it has answered the last,
#' so that it finds it as soon as it is done: in the first generation while
#' more blocks wait than there are workers, later for the first batch, which
#' is cut in two halves for that; the blocks that even out the end go only
#' to workers with nothing left. Which worker
#' computes which block, and which rows share one, depend on timing, but
#' each value goes back to its own row, so the result never depends on
#' them. A worker with no block gets no request. A cluster made by
#' `mirai::make_cluster()` has no dispatcher, and hands each task to the
#' next daemon in turn, busy or not: it gets one block per daemon instead
#' (use `mirai::daemons()` and `cluster = "mirai"` for blocks handed out as
#' daemons free up). Each block is computed with the same compiled code as a serial
#' call, or with your function, called on the block instead of the whole
#' population: it must score each row on its own, as it does when it is
#' written with [apply()]; it then gives the same values as in the calling
#' session, provided it draws no random numbers (the workers' generators are
#' not this session's). Nothing on the way draws a random number, so a
#' seeded [velmo()] run gives the same result with or without a cluster.
#'
#' @section Your own fitness function:
#' The function travels with everything its environment holds. A function
#' defined at the top level finds its global variables on the workers too:
#' the global variables and functions it uses (and those that these
#' functions use) are found by reading its code (with
#' [codetools::findGlobals()]) and sent along. Functions of attached
#' packages are not sent: if a worker cannot find one, the call fails at
#' once, naming it; attach the package on the workers first, e.g.
#' `parallel::clusterEvalQ(cl, library(mgcv))`. A prepared cluster keeps the
#' function and its variables as they were when they were sent: a run whose
#' function or global variables have changed since then is refused, so
#' call `prepare_cluster()` again.
#'
#' @section Cores of one machine:
#' A fitness function that fits a small model per individual: the scales of
#' the columns of `x` in `tanh(x b)` that explain `y` best. `x` and `y` are
#' global variables, which go to the workers with the function.
#' ```
#' library(parallel)
#' # No 40 ms wait per message (R 4.2 and later), here and on the workers.
#' options(socketOptions = "no-delay")
#' cl <- makePSOCKcluster(4, rscript_args = c(
#'   "-e", shQuote("options(socketOptions = 'no-delay')")
#' ))
#' # Or, on Linux and macOS, makeForkCluster(4), which takes the option along.
#'
#' x <- matrix(rnorm(1600 * 8), ncol = 8)
#' y <- drop(tanh(x) %*% rep(1, 8)) + rnorm(1600, sd = 0.1)
#' misfit <- function(population) {
#'   apply(population, 1, function(b) {
#'     sum(lm.fit(tanh(x * rep(b, each = nrow(x))), y)$residuals^2)
#'   })
#' }
#' box <- matrix(runif(8 * 100, 0, 2), nrow = 8)
#' fit <- velmo(box, population_size = 200, fitness = misfit, cluster = cl)
#' stopCluster(cl)
#' ```
#'
#' @section Several machines:
#' A PSOCK cluster started with host names runs its workers over `ssh`
#' (password-less login to each host is needed). The same build of Velmo
#' must be installed on every host: the workers' compiled code and R code
#' are compared with this session's by checksum, and a worker that cannot
#' load Velmo, or has another version or build of it, is named by index and
#' host before any work is sent. Build one binary package with
#' `R CMD INSTALL --build` and install that file on every host, or use one
#' library on a shared file system. Reference data with many samples is
#' worth keeping on the workers across calls:
#' ```
#' library(parallel)
#' cl <- makePSOCKcluster(c("host1", "host1", "host2", "host2"))
#' reference_data <- matrix(rnorm(2000 * 4096), nrow = 2000)
#' prepared <- prepare_cluster(cl, reference_data)
#' for (i in 1:10) {
#'   population <- initialize_population(reference_data, 200)
#'   fitness <- evaluate_fitness(reference_data, population, cluster = prepared)
#' }
#' release_cluster(prepared)
#' stopCluster(cl)
#' ```
#'
#' @section Errors, timeouts and retries:
#' A worker that fails while it computes (an error in your function, say)
#' gives an error of class `"velmo_error_cluster"` (also
#' `"velmo_cluster_error"`) whose message names the worker by its index in
#' the cluster, its host and its process, and whose `worker` and `host`
#' elements say the same; [velmo()] adds the generation and keeps the run so
#' far. No further block is sent once one has failed that way, and the
#' cluster stays usable.
#'
#' A worker that is lost while it holds a block (its process died, its
#' connection closed, or it has not answered within `timeout` seconds, as
#' given to [velmo()]) is left out for the rest of the run, with a warning
#' of class `"velmo_warning_cluster"` that names it, and its block goes to
#' another worker: the result is the same as if nothing had happened. A
#' block is tried on at most three workers; when it is lost a third time,
#' or no worker is left, the run stops with a `"velmo_error_cluster"` error
#' that names the last worker lost and carries the run, which goes on with
#' `resume` on another cluster. Without a `timeout`, a worker that has
#' stopped (suspended, or stuck in a computation that never ends) is waited
#' for as long as it takes. A worker on this machine whose process is gone
#' is named as such. The run's result counts the blocks that went again in
#' `cluster_retries`.
#'
#' A lost worker, or a call that you interrupt with Ctrl-C while it waits
#' for the workers, may leave parts of a request or of its answers in the
#' cluster's connections. The call returns at once, without waiting for the
#' workers, but those workers are then out of step with your session: every
#' later call on the cluster is refused with an error saying so, rather than
#' risk reading an old answer. Stop the cluster and start a new one; an
#' interrupted or failed [velmo()] run goes on there with `resume`.
#'
#' @section mirai clusters and future plans:
#' [velmo()] and [evaluate_fitness()] also take a cluster made by
#' `mirai::make_cluster()` (daemons on this machine, or daemons that connect
#' over TCP from other hosts or from a scheduler's jobs), and
#' `cluster = "future"`, which scores the population in blocks over the
#' workers of the current `future::plan()` (`future::nbrOfWorkers()` of them
#' at a time), one future a block. Each request to a mirai cluster goes to
#' whichever daemon takes it, and a future may run on any worker of the plan
#' or as a new job, so `prepare_cluster()` refuses them. In a run, the first
#' blocks carry the reference data or your function, with its global
#' variables, and this session's build, which the worker that takes it
#' checks first; a mirai daemon, or a worker of a `multisession` or
#' `cluster` plan, keeps them for the rest of the run, and later blocks
#' carry rows only (a daemon that connected since asks for the rest and gets
#' it). Other plans (a scheduler's jobs through \pkg{future.batchtools},
#' forked processes) start afresh for every future, and every block carries
#' everything. A failure names the block, its rows and, where known, the
#' host and process that computed it.
#'
#' A block that mirai reports lost (its daemon died, or the block ran past
#' `timeout`) goes to the daemons again, as does a future whose worker died
#' or whose job could not start (future's `FutureInterruptError`,
#' `FutureDroppedError` and `FutureLaunchError`): at most three times each,
#' with one warning per generation that says, in words, what happened to
#' the first and how many blocks went again; the run's result counts them
#' in `cluster_retries`. future itself starts a new worker in place of one
#' that died, but never runs a future again: the block it held is sent
#' again by the run, and counted there.
#' A mirai cluster with no daemon connected stops the run with an error
#' instead of waiting: at the start, after `timeout` seconds (5 without one)
#' for the first daemon to connect, and during a run within half a second of
#' the last one leaving. Futures are created with `seed = FALSE` and draw no
#' random numbers; a fitness that draws gets future's own warning (or error,
#' with `options(future.rng.onMisuse = "error")`), which stops the run. On a
#' future plan, the packages whose functions your objective calls by name
#' (found by reading its code, as for its global variables) are attached on
#' the workers before it runs; name others with `packages =` in [velmo()].
#'
#' After Ctrl-C a future plan's running blocks are cancelled; a mirai
#' cluster's daemons finish the interrupted blocks, and then serve the next
#' call. Neither can give a call an answer meant for another.
#'
#' @param cluster A cluster whose workers are reached through connections
#'   of their own, made by [parallel::makePSOCKcluster()],
#'   [parallel::makeForkCluster()], [parallel::makeCluster()] or
#'   `parallelly::makeClusterPSOCK()`.
#' @param reference_data A numeric matrix, one gene per row and one sample
#'   per column, for the built-in squared error: the same matrix that is then
#'   passed to [evaluate_fitness()] or [velmo()] together with the prepared
#'   cluster. Integer and logical matrices are taken as double.
#' @param fitness Instead of `reference_data`, your own fitness function:
#'   the same function that is then passed as `fitness` to [velmo()]
#'   together with the prepared cluster.
#' @return `prepare_cluster()` returns an object of class `"velmo_cluster"`
#'   to pass as `cluster`. `release_cluster()` returns `x` invisibly; a
#'   released object can no longer be used.
#' @seealso [velmo()], [evaluate_fitness()]
#' @examples
#' \donttest{
#' cl <- parallel::makePSOCKcluster(2)
#' reference_data <- matrix(rnorm(200 * 40), 200, 40)
#' population <- matrix(rnorm(50 * 200), 50, 200)
#' prepared <- prepare_cluster(cl, reference_data)
#' fitness <- evaluate_fitness(reference_data, population, cluster = prepared)
#' identical(fitness, evaluate_fitness(reference_data, population))
#' release_cluster(prepared)
#'
#' # Your own objective, with a global variable the workers get too.
#' centre <- c(1, -2, 3)
#' distance <- function(population) {
#'   apply(population, 1, function(x) sum(abs(x - centre)))
#' }
#' box <- matrix(runif(3 * 30, -5, 5), nrow = 3)
#' set.seed(1)
#' fit <- velmo(box, fitness = distance, generations = 20, cluster = cl,
#'              progress = FALSE)
#' fit$best_fitness
#' parallel::stopCluster(cl)
#' }
#' @md
#' @export
prepare_cluster <- function(cluster, reference_data = NULL, fitness = NULL) {
  kind <- cluster_backend(cluster, prepared = FALSE)
  if (kind %in% c("future", "mirai") || !pinned_workers(cluster)) {
    stop(cannot_keep(cluster))
  }
  if (is.null(reference_data) == is.null(fitness)) {
    velmo_abort(paste0("Give prepare_cluster() either `reference_data`, for the ",
                       "built-in squared error, or your own `fitness` function, ",
                       if (is.null(fitness)) "not neither." else "not both."), "argument")
  }
  if (is.null(fitness)) {
    check_numeric_matrix(reference_data, "reference_data")
    prepared <- open_cluster(cluster, reference_data = as_double_matrix(reference_data))
    send_reference(prepared)
  } else {
    check_function(fitness, "fitness")
    prepared <- open_cluster(cluster, fitness = fitness)
  }
  prepared
}

# Only workers that are processes of their own, each reached through a
# connection of its own, can keep what one call sends for the next.
cannot_keep <- function(cluster) {
  what <- if (identical(cluster, "future")) {
    paste0("`cluster = \"future\"` runs each block as a future, which may ",
           "run on any worker of the plan (or as a new job)")
  } else if (inherits(cluster, "miraiCluster") || identical(cluster, "mirai")) {
    paste0("A mirai cluster hands each request to whichever of its daemons ",
           "takes it")
  } else {
    sprintf(paste0("The workers of a cluster of class \"%s\" are not ",
                   "reached through connections of their own"), class(cluster)[1])
  }
  new_velmo_error(paste0(
    what, ", so prepare_cluster() cannot keep reference data or a function ",
    "on its workers between calls. Pass it as `cluster` to velmo() or ",
    "evaluate_fitness() directly: what the workers need then travels with ",
    "every block. A PSOCK or FORK cluster (parallel::makePSOCKcluster(), ",
    "parallelly::makeClusterPSOCK()) keeps it."
  ), subclass = "velmo_cluster_kind_error")
}

# A prepared cluster as velmo() and evaluate_fitness() use it, also for a
# plain cluster passed to one call. On workers that keep what they are sent
# (see pinned_workers()), a user's function goes to them at once, so that a
# name they cannot find is reported before the run starts, and reference
# data waits until a population is worth sending. On any other cluster the
# probe checks the workers it reaches, and what they need is serialised
# once here and goes with every block, which is checked again where it runs.
open_cluster <- function(cluster, reference_data = NULL, fitness = NULL,
                         timeout = Inf) {
  workers <- probe_workers(cluster, timeout)
  state <- new.env(parent = emptyenv())
  state$released <- FALSE
  state$sent <- FALSE
  # Workers lost during a run (see socket_blocks()), and whether a mirai
  # cluster's daemons have been sent what a run's blocks need.
  state$lost <- integer()
  state$kept <- FALSE
  prepared <- structure(
    list(cluster = cluster, key = next_key(), workers = workers,
         reference_data = reference_data,
         fitness = if (!is.null(fitness)) pack_function(fitness),
         pinned = attr(workers, "pinned"), carried = NULL,
         mode = dispatch_mode(cluster),
         state = state),
    class = "velmo_cluster"
  )
  if (!prepared$pinned) {
    prepared$carried <- carried_payload(prepared$reference_data, prepared$fitness,
                                        workers)
  } else if (!is.null(fitness)) {
    send_fitness(prepared)
  }
  prepared
}

# The daemons of mirai's default compute profile (set with mirai::daemons()),
# for `cluster = "mirai"`, as a prepared cluster whose blocks go to them.
open_daemons <- function(reference_data = NULL, fitness = NULL, timeout = Inf) {
  daemons <- structure(list(), class = c("velmo_mirai_daemons", "cluster"))
  open_cluster(daemons, reference_data = reference_data, fitness = fitness,
               timeout = timeout)
}

# What a block's request carries when the worker keeps nothing: the
# reference data, or the packed function, serialised once per call.
carried_payload <- function(reference_data, packed, workers) {
  if (is.null(packed)) {
    list(reference_data = encode_for_workers(reference_data, workers))
  } else {
    list(fitness = encode_for_workers(packed$payload, workers))
  }
}

send_reference <- function(prepared) {
  send_to_all(prepared, "receiving the reference data", list(
    op = "keep_reference", key = prepared$key,
    reference_data = encode_for_workers(prepared$reference_data, prepared$workers)
  ))
}

send_fitness <- function(prepared) {
  send_to_all(prepared, "receiving the fitness function", list(
    op = "keep_fitness", key = prepared$key,
    fitness = encode_for_workers(prepared$fitness$payload, prepared$workers)
  ))
}

send_to_all <- function(prepared, doing, request) {
  # Set first: workers that did receive it before another failed must not
  # keep it.
  prepared$state$sent <- TRUE
  live <- live_workers(prepared)
  tryCatch(
    ask_workers(prepared$cluster[live], workers_of(prepared$workers, live),
                rep(list(request), length(live)), doing),
    error = function(e) {
      release_cluster(prepared)
      stop(e)
    }
  )
  invisible(prepared)
}

#' @rdname prepare_cluster
#' @param x An object returned by `prepare_cluster()`.
#' @export
release_cluster <- function(x) {
  if (!inherits(x, "velmo_cluster")) {
    velmo_abort("`x` must be an object returned by prepare_cluster().", "argument")
  }
  if (isTRUE(x$state$released)) return(invisible(x))
  x$state$released <- TRUE
  if (isTRUE(x$state$kept)) forget_on_daemons(x)
  if (!isTRUE(x$state$sent)) return(invisible(x))
  # Also called on the way out of failed and interrupted calls: workers that
  # are gone or out of step hold nothing that could still be used, and
  # nothing is sent to the latter.
  live <- live_workers(x)
  if (length(live) == 0) return(invisible(x))
  tryCatch(
    ask_workers(x$cluster[live], workers_of(x$workers, live),
                rep(list(list(op = "forget", key = x$key)), length(live)),
                "freeing what it held"),
    error = function(e) NULL
  )
  invisible(x)
}

# A mirai cluster's daemons that took a block keep what it carried under
# the run's key; every connected daemon is asked to forget it (without
# waiting: a daemon that is gone holds nothing).
forget_on_daemons <- function(x) {
  entry <- worker_entry
  request <- list(tag = "", op = "forget", key = x$key)
  tryCatch(
    mirai::everywhere(entry(request), entry = entry, request = request,
                      .compute = mirai_id(x$cluster)),
    error = function(e) NULL
  )
  invisible(x)
}

#' @export
print.velmo_cluster <- function(x, ...) {
  holds <- if (is.null(x$fitness)) {
    dims <- dim(x$reference_data)
    sprintf("reference data %d x %d", dims[1], dims[2])
  } else {
    "a fitness function"
  }
  n <- nrow(x$workers)
  cat(sprintf("<velmo_cluster: %s on %d worker%s (%s)%s>\n", holds, n,
              if (n == 1) "" else "s",
              paste(unique(x$workers$host), collapse = ", "),
              if (isTRUE(x$state$released)) ", released" else ""))
  invisible(x)
}

workers_of <- function(workers, live) {
  out <- workers[live, , drop = FALSE]
  attr(out, "pinned") <- attr(workers, "pinned")
  out
}

# Keys name what a prepared cluster keeps on the workers, so that several
# can share them. A counter, not a random draw: the session's random number
# stream must not move.
key_counter <- new.env(parent = emptyenv())
key_counter$n <- 0

next_key <- function() {
  key_counter$n <- key_counter$n + 1
  sprintf("velmo-%d-%.0f", Sys.getpid(), key_counter$n)
}
