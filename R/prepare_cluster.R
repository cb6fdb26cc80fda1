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
#' The population's rows are split into one contiguous block per worker,
#' as even in size as possible, each worker computes its block's fitness
#' (with the same compiled code as a serial call, or with your function) and
#' the blocks are joined in order. For the squared error the result is
#' bit-identical to the serial one for any number of workers. Your own
#' function is called on each block instead of the whole population, so it
#' must score each row on its own, as it does when it is written with
#' [apply()]; it then gives the same values as in the calling session,
#' provided it draws no random numbers (the workers' generators are not this
#' session's). Nothing on the way draws a random number, so a seeded
#' [velmo()] run gives the same result with or without a cluster.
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
#' @section Errors and interrupts:
#' A worker that fails while it computes (an error in your function, say)
#' gives an error of class `"velmo_cluster_error"` whose message names the
#' worker by its index in the cluster, its host and its process, and whose
#' `worker` and `host` elements say the same; [velmo()] adds the generation
#' and keeps the run so far. The cluster stays usable after such an error.
#'
#' A worker that dies (it is named when it ran on this machine), or a call
#' that you interrupt with Ctrl-C while it waits for the workers, may leave
#' parts of a request or of its answers in the cluster's connections. The
#' call returns at once, without waiting for the workers, but the cluster is
#' then out of step with your session: every later call on it is refused
#' with an error saying so, rather than risk reading an old answer. Stop the
#' cluster and start a new one; an interrupted or failed [velmo()] run goes
#' on there with `resume`.
#'
#' @section mirai clusters and future plans:
#' [velmo()] and [evaluate_fitness()] also take a cluster made by
#' `mirai::make_cluster()` (daemons on this machine, or daemons that connect
#' over TCP from other hosts or from a scheduler's jobs), and
#' `cluster = "future"`, which scores one block per worker of the current
#' `future::plan()` (`future::nbrOfWorkers()`), as one future each. Their
#' workers keep nothing from one call to the next: a mirai cluster hands
#' each request to whichever daemon takes it, and a future may run on any
#' worker of the plan or as a new job. So `prepare_cluster()` refuses them,
#' and the reference data or your function, with its global variables,
#' travels with every block, serialised once per call; each block also
#' carries this session's build, which the worker that takes it checks
#' before computing. A failure names the block, its rows and, where known,
#' the host and process that computed it; a daemon that dies is named by
#' host and process when it ran on this machine, and the cluster's other
#' daemons go on serving. Futures are created with `seed = FALSE` and draw
#' no random numbers; a fitness that draws gets future's own warning (or
#' error, with `options(future.rng.onMisuse = "error")`).
#'
#' After Ctrl-C a future plan's running blocks are cancelled; a mirai
#' cluster's daemons finish the interrupted blocks, which the next call
#' waits for, and then answer it. Neither can give a call an answer meant
#' for another.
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
  if (kind == "future" || !pinned_workers(cluster)) {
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
  } else if (inherits(cluster, "miraiCluster")) {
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
open_cluster <- function(cluster, reference_data = NULL, fitness = NULL) {
  workers <- probe_workers(cluster)
  state <- new.env(parent = emptyenv())
  state$released <- FALSE
  state$sent <- FALSE
  prepared <- structure(
    list(cluster = cluster, key = next_key(), workers = workers,
         reference_data = reference_data,
         fitness = if (!is.null(fitness)) pack_function(fitness),
         pinned = attr(workers, "pinned"), carried = NULL,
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
  n <- length(prepared$cluster)
  tryCatch(
    ask_workers(prepared$cluster, prepared$workers, rep(list(request), n), doing),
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
  if (!isTRUE(x$state$sent)) return(invisible(x))
  # Also called on the way out of failed and interrupted calls: workers that
  # are gone or out of step hold nothing that could still be used, and
  # nothing is sent to the latter.
  n <- length(x$cluster)
  tryCatch(
    ask_workers(x$cluster, x$workers, rep(list(list(op = "forget", key = x$key)), n),
                "freeing what it held"),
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

# Keys name what a prepared cluster keeps on the workers, so that several
# can share them. A counter, not a random draw: the session's random number
# stream must not move.
key_counter <- new.env(parent = emptyenv())
key_counter$n <- 0

next_key <- function() {
  key_counter$n <- key_counter$n + 1
  sprintf("velmo-%d-%.0f", Sys.getpid(), key_counter$n)
}
