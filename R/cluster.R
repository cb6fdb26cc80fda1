# Fitness evaluation for velmo() and evaluate_fitness(): one place decides
# where fitness is computed, so the driver never needs to know.
#
# fitness_evaluator() returns list(evaluate = function(population,
# generation), finish = function(), used = function()). evaluate() returns
# exactly what evaluate_fitness_cpp(reference_data, population) returns (or
# the user's fitness function, checked); finish() releases whatever the
# evaluator set up and is safe to call more than once; used() tells whether
# a cluster has computed any fitness.
#
# With a cluster, the population's rows go out in one contiguous block per
# worker and the blocks' fitness values come back in order. Each individual's
# fitness is computed by the same native code from the same numbers whatever
# block it lands in, so the joined vector is bit-identical to the serial one.
# Nothing here draws a random number, so seeded runs do not depend on the
# cluster either.
fitness_evaluator <- function(reference_data, cluster = NULL, fitness = NULL) {
  force(reference_data)
  if (!is.null(fitness)) {
    # Until workers can run a user's function, it runs in this session.
    return(list(
      evaluate = function(population, generation = NULL) {
        check_fitness_value(fitness(population), nrow(population))
      },
      finish = function() invisible(NULL),
      used = function() FALSE
    ))
  }
  local <- list(
    evaluate = function(population, generation = NULL) {
      evaluate_fitness_cpp(reference_data, population)
    },
    finish = function() invisible(NULL),
    used = function() FALSE
  )
  if (is.null(cluster)) return(local)

  if (inherits(cluster, "velmo_cluster")) {
    check_prepared(cluster, reference_data)
    prepared <- cluster
    owned <- FALSE
  } else {
    check_cluster(cluster)
    # Reference data that is not a plain double matrix is left to the native
    # code, which coerces it or reports the problem exactly as it does
    # without a cluster.
    if (!is_shippable(reference_data)) return(local)
    # The workers are checked now, but the reference data only travels once
    # a population is worth shipping: a run of small populations never
    # sends it at all.
    prepared <- new_prepared(cluster, reference_data, probe_workers(cluster))
    owned <- TRUE
  }

  finished <- FALSE
  shipped_any <- FALSE
  list(
    evaluate = function(population, generation = NULL) {
      if (!ship_population(prepared, population)) {
        return(evaluate_fitness_cpp(reference_data, population))
      }
      if (!prepared$state$shipped) ship_reference(prepared)
      shipped_any <<- TRUE
      cluster_fitness(prepared, population)
    },
    finish = function() {
      if (owned && !finished) {
        finished <<- TRUE
        release_cluster(prepared)
      }
      invisible(NULL)
    },
    used = function() shipped_any
  )
}

#' Keep reference data on the workers of a cluster
#'
#' Fitness evaluation is the part of a Velmo run whose cost grows with the
#' reference data, and every individual's fitness is independent of the
#' others, so it can be spread over the workers of a cluster from the
#' \pkg{parallel} package. `prepare_cluster()` checks that every worker can
#' load Velmo and sends the reference data to each worker once. The result
#' can be passed as `cluster` to [evaluate_fitness()] and [velmo()] as often
#' as needed; each call then ships only the population.
#' `release_cluster()` frees the workers' copy again (the cluster itself keeps
#' running until you call [parallel::stopCluster()]).
#'
#' Passing a plain cluster to [velmo()] or [evaluate_fitness()] does the same
#' for the length of that one call: the reference data goes to the workers
#' when the call starts and is freed when it ends. Prepare the cluster once
#' when you call [evaluate_fitness()] repeatedly with the same reference
#' data.
#'
#' @section How the work is split:
#' The population's rows are split into one contiguous block per worker,
#' as even in size as possible; each worker computes its block's fitness with
#' the same compiled code as a serial call, and the blocks are joined in
#' order. The result is bit-identical to the serial one for any number of
#' workers, and no random number is drawn anywhere on the way, so a seeded
#' [velmo()] run gives the same result with or without a cluster.
#'
#' Shipping a block costs time in proportion to its size (rows x genes),
#' while computing it costs time in proportion to rows x genes x samples, and
#' the compiled code scores rows in groups of 128, a group with fewer rows
#' costing as much as a full one. A population is therefore sent to the
#' workers only if the reference data has at least
#' `getOption("velmo.cluster_min_samples")` samples (by default
#' `r cluster_min_samples_default`) and splitting it saves at least
#' `getOption("velmo.cluster_min_work")` squared differences (by default
#' `r format(cluster_min_work_default, scientific = TRUE)`: 128 x genes x
#' samples for every group of rows the largest block needs fewer than the
#' whole population). Otherwise it is scored in the calling session, with
#' identical results. Set both options to 0 to send every population to the
#' workers. The defaults come from two local workers on a machine where one
#' core scores five to seven billion squared differences a second: there,
#' sending a population took about as long as scoring it against 250
#' samples, and the cluster only won from about 512 samples on. Faster links
#' or slower cores favour the cluster; measure yours with
#' `bench/cluster.R` from the package sources.
#'
#' @section Cores of one machine:
#' ```
#' library(parallel)
#' cl <- makePSOCKcluster(2)   # or makeForkCluster(2) on Linux and macOS
#' result <- velmo(reference_data, cluster = cl)
#' stopCluster(cl)
#' ```
#'
#' @section Several machines:
#' A PSOCK cluster started with host names runs its workers over `ssh`
#' (password-less login to each host is needed). Velmo, in the same version,
#' must be installed on every host; a worker that cannot load it is reported
#' by index and host before any work is sent.
#' ```
#' library(parallel)
#' cl <- makePSOCKcluster(c("host1", "host1", "host2", "host2"))
#' prepared <- prepare_cluster(cl, reference_data)
#' fitness <- evaluate_fitness(reference_data, population, cluster = prepared)
#' release_cluster(prepared)
#' stopCluster(cl)
#' ```
#'
#' @section Errors:
#' A worker that cannot load Velmo, has another version of it, or fails or
#' dies while it computes gives an error of class `"velmo_cluster_error"`
#' whose message names the worker by its index in the cluster and its host.
#' The calling session stays usable and the other workers have finished their
#' part of the call; after a worker has died, stop the cluster and start a new
#' one (or go on without the dead worker, e.g. `cl[-2]`).
#'
#' @param cluster A cluster made by [parallel::makePSOCKcluster()],
#'   [parallel::makeForkCluster()] or [parallel::makeCluster()].
#' @param reference_data Numeric (double) matrix, one gene per row and one
#'   sample per column: the same matrix that is then passed to
#'   [evaluate_fitness()] or [velmo()] together with the prepared cluster.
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
#' parallel::stopCluster(cl)
#' }
#' @md
#' @importFrom parallel stopCluster
#' @export
prepare_cluster <- function(cluster, reference_data) {
  check_cluster(cluster)
  if (!is_shippable(reference_data)) {
    stop("`reference_data` must be a double matrix (genes x samples) to be ",
         "sent to a cluster; it is ", cluster_value_text(reference_data), ".",
         call. = FALSE)
  }
  prepared <- new_prepared(cluster, reference_data, probe_workers(cluster))
  ship_reference(prepared)
  prepared
}

new_prepared <- function(cluster, reference_data, workers) {
  state <- new.env(parent = emptyenv())
  state$released <- FALSE
  state$shipped <- FALSE
  structure(
    list(cluster = cluster, key = next_key(), workers = workers,
         reference_data = reference_data, state = state),
    class = "velmo_cluster"
  )
}

ship_reference <- function(prepared) {
  # The workers that did receive it before one failed must not keep it.
  prepared$state$shipped <- TRUE
  tryCatch(
    call_workers(prepared$cluster, prepared$workers, seq_along(prepared$cluster),
                 worker_store, function(i) list(prepared$key, prepared$reference_data),
                 "receiving the reference data"),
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
    stop("`x` must be an object returned by prepare_cluster().", call. = FALSE)
  }
  if (isTRUE(x$state$released)) return(invisible(x))
  x$state$released <- TRUE
  if (!isTRUE(x$state$shipped)) return(invisible(x))
  # Called from on.exit() after errors too: a worker that is gone has nothing
  # left to free, so failures are ignored.
  tryCatch(
    call_workers(x$cluster, x$workers, seq_along(x$cluster), worker_release,
                 function(i) list(x$key), "freeing the reference data"),
    error = function(e) NULL
  )
  invisible(x)
}

#' @export
print.velmo_cluster <- function(x, ...) {
  dims <- dim(x$reference_data)
  hosts <- unique(x$workers$host)
  cat(sprintf("<velmo_cluster: reference data %d x %d on %d worker%s (%s)%s>\n",
              dims[1], dims[2], nrow(x$workers),
              if (nrow(x$workers) == 1) "" else "s",
              paste(hosts, collapse = ", "),
              if (isTRUE(x$state$released)) ", released" else ""))
  invisible(x)
}

# The compiled kernel scores rows in groups of this many, and a group with
# fewer rows costs as much as a full one: splitting only saves time when the
# largest block needs fewer groups than the whole population.
fitness_rows_per_pass <- 128

# Measured with two local workers (bench/cluster.R). Shipping a block costs
# time per value (rows x genes), computing it costs time per value and
# sample, so with fewer samples than this the cluster cannot win however
# large the population ...
cluster_min_samples_default <- 512
# ... and with more, the work saved (row groups no longer computed in the
# calling session, x genes x samples) must also pay for the calls themselves.
cluster_min_work_default <- 1e8

ship_population <- function(prepared, population) {
  if (!is.matrix(population) || !is.double(population)) return(FALSE)
  genes <- nrow(prepared$reference_data)
  samples <- ncol(prepared$reference_data)
  size <- nrow(population)
  # Shapes the native code refuses are refused in the calling session, with
  # the serial call's own error.
  if (size > 0 && genes > 0 && samples > 0 && ncol(population) < genes) {
    return(FALSE)
  }
  min_work <- getOption("velmo.cluster_min_work", cluster_min_work_default)
  min_samples <- getOption("velmo.cluster_min_samples",
                           cluster_min_samples_default)
  used <- min(length(prepared$cluster), size)
  passes <- function(rows) ceiling(rows / fitness_rows_per_pass)
  saved <- passes(size) - passes(ceiling(size / max(used, 1)))
  saved_work <- saved * fitness_rows_per_pass * as.double(genes) * samples
  samples >= min_samples && saved_work >= min_work
}

cluster_fitness <- function(prepared, population) {
  check_not_released(prepared)
  size <- nrow(population)
  fitness <- numeric(size)
  if (size == 0) return(fitness)
  used <- min(length(prepared$cluster), size)
  bounds <- (as.double(0:used) * size) %/% used
  rows <- lapply(seq_len(used), function(i) seq.int(bounds[i] + 1, bounds[i + 1]))
  blocks <- call_workers(
    prepared$cluster, prepared$workers, seq_len(used), worker_fitness,
    function(i) list(prepared$key, population[rows[[i]], , drop = FALSE]),
    "computing fitness"
  )
  for (i in seq_len(used)) {
    block <- blocks[[i]]
    if (!is.double(block) || length(block) != length(rows[[i]])) {
      cluster_error(prepared$workers, i, "computing fitness",
                    sprintf("it returned %s instead of %d fitness values",
                            cluster_value_text(block), length(rows[[i]])))
    }
    fitness[rows[[i]]] <- block
  }
  fitness
}

# Sends one call to each of the workers `which` before collecting any result,
# so that they all work at once, then collects every result, also after one
# of them failed: a result left unread would be taken for the answer to the
# next call. Worker i's arguments are built only when it is its turn, so only
# one block at a time is held twice in memory.
call_workers <- function(cluster, workers, which, fun, args, doing) {
  send_call <- parallel_function("sendCall")
  receive <- parallel_function("recvResult")
  native <- if (is.null(workers$native)) logical(length(cluster)) else workers$native
  send <- function(i, args) {
    if (native[i]) send_native(cluster[[i]], fun, args) else send_call(cluster[[i]], fun, args)
  }
  pending <- logical(length(cluster))
  drain <- function() {
    for (i in which[pending[which]]) {
      pending[i] <<- FALSE
      tryCatch(receive(cluster[[i]]), error = function(e) NULL)
    }
  }
  # An interrupt while waiting must not leave answers in the connections.
  on.exit(drain())
  failures <- vector("list", length(cluster))
  for (i in which) {
    sent <- tryCatch({
      send(i, args(i))
      TRUE
    }, error = function(e) e)
    if (isTRUE(sent)) pending[i] <- TRUE else failures[[i]] <- sent
  }
  results <- vector("list", length(cluster))
  for (i in which) {
    if (!pending[i]) next
    value <- tryCatch(receive(cluster[[i]]), error = function(e) e)
    pending[i] <- FALSE
    if (inherits(value, "error")) {
      failures[[i]] <- value
    } else if (inherits(value, "try-error")) {
      failures[[i]] <- simpleError(sub("\n$", "", as.character(value)))
    } else if (!is.null(value)) {
      results[[i]] <- value
    }
  }
  failed <- which[!vapply(failures[which], is.null, logical(1))]
  if (length(failed) > 0) {
    i <- failed[1]
    others <- length(failed) - 1
    cluster_error(workers, i, doing, paste0(
      conditionMessage(failures[[i]]),
      if (others > 0) sprintf(" (and %d more worker%s failed)", others,
                              if (others == 1) "" else "s")
    ))
  }
  results[which]
}

# The message sendCall() sends, written in R's native binary format rather
# than XDR: workers' unserialize() reads either, and for large double
# matrices native is about twice as fast. Used only for socket workers with
# the calling session's byte order.
send_native <- function(node, fun, args) {
  message <- list(type = "EXEC",
                  data = list(fun = fun, args = args, return = TRUE, tag = NULL),
                  tag = NULL)
  serialize(message, node$con, xdr = FALSE)
  invisible(NULL)
}

# sendCall() and recvResult() are the calls clusterCall() itself is made of;
# parallel exports nothing that sends to one worker without waiting for it.
parallel_function <- function(name) {
  get(name, envir = asNamespace("parallel"), inherits = FALSE)
}

cluster_error <- function(workers, i, doing, message) {
  worker <- describe_worker(workers, i)
  gone <- grepl("connection|SIGPIPE", message)
  stop(structure(
    class = c("velmo_cluster_error", "error", "condition"),
    list(
      message = paste0(
        worker, " failed while ", doing, ": ", message, ".",
        if (gone) paste0(
          " The worker looks gone: stop the cluster with ",
          "parallel::stopCluster() and start a new one (the other workers ",
          "have finished their part and are still usable).")
      ),
      call = NULL, worker = i, host = workers$host[i]
    )
  ))
}

describe_worker <- function(workers, i) {
  pid <- workers$pid[i]
  sprintf("Worker %d of %d (host \"%s\"%s)", i, nrow(workers), workers$host[i],
          if (is.na(pid)) "" else sprintf(", process %d", pid))
}

check_cluster <- function(cluster) {
  if (!inherits(cluster, "cluster") || length(cluster) == 0) {
    stop("`cluster` must be a cluster from the parallel package (e.g. ",
         "parallel::makePSOCKcluster(2)) or an object returned by ",
         "prepare_cluster(); it is ", cluster_value_text(cluster), ".",
         call. = FALSE)
  }
}

check_not_released <- function(prepared) {
  if (isTRUE(prepared$state$released)) {
    stop("This prepared cluster has been released; call prepare_cluster() ",
         "again.", call. = FALSE)
  }
}

check_prepared <- function(prepared, reference_data) {
  check_not_released(prepared)
  # identical() returns at once for the very same object, the usual case.
  if (!identical(prepared$reference_data, reference_data, num.eq = FALSE)) {
    stop("`reference_data` is not the matrix this cluster was prepared with; ",
         "call prepare_cluster() with it first.", call. = FALSE)
  }
}

is_shippable <- function(x) {
  is.matrix(x) && is.double(x)
}

cluster_value_text <- function(x) {
  if (is.matrix(x)) {
    sprintf("a %s matrix of %d x %d", typeof(x), nrow(x), ncol(x))
  } else if (is.null(x)) {
    "NULL"
  } else {
    sprintf("an object of class \"%s\" and length %d",
            paste(class(x), collapse = "\", \""), length(x))
  }
}

# Keys name each prepared reference on the workers, so several can live on
# one cluster at once. A counter, not a random draw: the session's random
# number stream must not move.
key_counter <- new.env(parent = emptyenv())
key_counter$n <- 0

next_key <- function() {
  key_counter$n <- key_counter$n + 1
  sprintf("velmo-%d-%d", Sys.getpid(), key_counter$n)
}

# Asks every worker whether it can load Velmo, and which version, host and
# process it is. The function that travels must not be a closure of Velmo's
# namespace: unserialising it would make the worker load Velmo before the
# question is asked, and a worker that cannot do that dies.
probe_workers <- function(cluster) {
  workers <- data.frame(
    host = vapply(seq_along(cluster), function(i) node_host(cluster[[i]]),
                  character(1)),
    pid = NA_integer_,
    native = FALSE,
    stringsAsFactors = FALSE
  )
  use_native <- isTRUE(getOption("velmo.cluster_native_format", TRUE))
  answers <- call_workers(cluster, workers, seq_along(cluster), worker_probe,
                          function(i) list(), "starting")
  version <- as.character(utils::packageVersion("Velmo"))
  for (i in seq_along(cluster)) {
    answer <- answers[[i]]
    if (!is.null(answer$host) && is.na(workers$host[i])) {
      workers$host[i] <- answer$host
    }
    workers$pid[i] <- as.integer(answer$pid)
    workers$native[i] <- use_native &&
      inherits(cluster[[i]], c("SOCKnode", "SOCK0node")) &&
      identical(answer$endian, .Platform$endian)
  }
  workers$host[is.na(workers$host)] <- "unknown"
  for (i in seq_along(cluster)) {
    answer <- answers[[i]]
    if (!is.null(answer$error)) {
      cluster_error(workers, i, "loading Velmo", paste0(
        answer$error, "; install Velmo on that host, or make the worker's ",
        "library paths include it (e.g. parallel::clusterCall(cl, .libPaths, ",
        "\"<library>\"))"
      ))
    }
    if (!identical(answer$version, version)) {
      cluster_error(workers, i, "loading Velmo", sprintf(
        paste0("it has Velmo %s but this session has Velmo %s; install the ",
               "same version everywhere, so that results do not depend on ",
               "which worker computes them"),
        answer$version, version
      ))
    }
  }
  workers
}

node_host <- function(node) {
  host <- tryCatch(node$host, error = function(e) NULL)
  if (is.character(host) && length(host) == 1 && !is.na(host)) host else NA_character_
}

# Worker side. Each of these is sent with the base environment as its
# enclosure (see below) and reaches Velmo only by name, once the probe has
# shown that the worker can load it.
worker_probe <- function() {
  loaded <- tryCatch({
    loadNamespace("Velmo")
    NULL
  }, error = function(e) conditionMessage(e))
  # An older build of the same version may lack the worker side.
  if (is.null(loaded) &&
      !exists("worker_fitness", envir = asNamespace("Velmo"), inherits = FALSE)) {
    loaded <- sprintf("the Velmo it loads (from %s) cannot work on a cluster",
                      dirname(getNamespaceInfo("Velmo", "path")))
  }
  list(
    error = loaded,
    version = if (is.null(loaded)) as.character(utils::packageVersion("Velmo")),
    host = Sys.info()[["nodename"]],
    pid = Sys.getpid(),
    endian = .Platform$endian
  )
}

worker_store <- function(key, reference_data) {
  store <- get("worker_references", envir = asNamespace("Velmo"))
  assign(key, reference_data, envir = store)
  NULL
}

worker_release <- function(key) {
  store <- get("worker_references", envir = asNamespace("Velmo"))
  if (exists(key, envir = store, inherits = FALSE)) rm(list = key, envir = store)
  NULL
}

worker_fitness <- function(key, population) {
  ns <- asNamespace("Velmo")
  store <- get("worker_references", envir = ns)
  reference_data <- get0(key, envir = store, inherits = FALSE)
  if (is.null(reference_data)) {
    stop("it holds no reference data for this run (was the worker restarted, ",
         "or the prepared cluster released?)", call. = FALSE)
  }
  get("evaluate_fitness_cpp", envir = ns)(reference_data, population)
}

environment(worker_probe) <- baseenv()
environment(worker_store) <- baseenv()
environment(worker_release) <- baseenv()
environment(worker_fitness) <- baseenv()

# The reference data each worker holds, by key.
worker_references <- new.env(parent = emptyenv())
