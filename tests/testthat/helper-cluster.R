# Stops the workers one by one: stopCluster() gives up at the first worker
# that is gone and would leave the rest running (and that one's connection
# open).
stop_workers <- function(cl) {
  for (i in seq_along(cl)) {
    stopped <- tryCatch({
      parallel::stopCluster(cl[i])
      TRUE
    }, error = function(e) FALSE)
    if (!stopped) try(close(cl[[i]]$con), silent = TRUE)
  }
}

# Evaluates `code`, which starts workers, so that they load the Velmo under
# test (or the one in the first of `libs`). The library paths go to the
# workers when they start: a worker's .libPaths() cannot be set by sending
# it this session's .libPaths, which would set the paths of that copy only.
starting_with_libs <- function(code, libs = .libPaths()) {
  withr::with_envvar(c(R_LIBS = paste(libs, collapse = .Platform$path.sep)), code)
}

# Local PSOCK workers that load the Velmo under test (or the one in the
# first of `libs`), stopped when `env` ends.
local_workers <- function(n, env = parent.frame(), libs = .libPaths()) {
  cl <- starting_with_libs(parallel::makePSOCKcluster(n), libs)
  withr::defer(stop_workers(cl), envir = env)
  cl
}

# A worker whose library paths hold no Velmo at all (the site library may
# have one, so the environment files that add it are skipped).
local_worker_without_velmo <- function(env = parent.frame()) {
  empty <- withr::local_tempfile(.local_envir = env)
  dir.create(empty)
  cl <- withr::with_envvar(
    c(R_LIBS = empty, R_LIBS_SITE = empty, R_LIBS_USER = empty),
    parallel::makePSOCKcluster(1, rscript_args = "--no-environ")
  )
  withr::defer(stop_workers(cl), envir = env)
  cl
}

join_clusters <- function(a, b) structure(c(unclass(a), unclass(b)), class = class(a))

# Every population goes to the workers, however small.
always_ship <- function(env = parent.frame()) {
  withr::local_options(velmo.cluster_min_work = 0, velmo.cluster_min_samples = 0,
                       .local_envir = env)
}

worker_pids <- function(cl) unlist(parallel::clusterCall(cl, Sys.getpid))

kill_worker <- function(pid) {
  tools::pskill(pid)
  for (k in 1:100) {
    if (process_gone(pid)) break
    Sys.sleep(0.05)
  }
}

# The keys of what the workers hold for prepared clusters.
held_on <- function(cl) {
  unlist(parallel::clusterEvalQ(cl, ls(asNamespace("Velmo")$worker_store)))
}

# The host name the workers of this machine report.
this_host <- Sys.info()[["nodename"]]

# The last argument, a function, as if a script had defined it at the top
# level together with the named arguments: all of them are enclosed by the
# global environment and the named ones are assigned there until `env`
# ends.
at_top_level <- function(..., env = parent.frame()) {
  values <- list(...)
  fun <- values[[length(values)]]
  globals <- values[-length(values)]
  enclose <- function(f) {
    if (is.function(f)) environment(f) <- globalenv()
    f
  }
  for (name in names(globals)) assign(name, enclose(globals[[name]]), envir = globalenv())
  withr::defer(envir = env, {
    left <- names(globals)[vapply(names(globals), exists, logical(1), envir = globalenv(),
                                  inherits = FALSE)]
    rm(list = left, envir = globalenv())
  })
  enclose(fun)
}

# mirai daemons of this machine, as a cluster of the parallel package's
# kind, that load the Velmo under test; stopped when `env` ends.
local_mirai_cluster <- function(n, env = parent.frame()) {
  skip_if_not_installed("mirai", "2.0.0")
  cl <- starting_with_libs(mirai::make_cluster(n))
  withr::defer(mirai::stop_cluster(cl), envir = env)
  cl
}

# mirai's own daemons (mirai::daemons(), with its dispatcher), for
# `cluster = "mirai"`, until `env` ends.
local_mirai_daemons <- function(n, env = parent.frame()) {
  skip_if_not_installed("mirai", "2.0.0")
  starting_with_libs(mirai::daemons(n))
  withr::defer(mirai::daemons(0), envir = env)
  invisible("mirai")
}

# The future plan multisession with `n` workers that load the Velmo under
# test, until `env` ends.
local_future_plan <- function(n, env = parent.frame()) {
  skip_if_not_installed("future", "1.40.0")
  old <- starting_with_libs(future::plan(future::multisession, workers = n))
  withr::defer(future::plan(old), envir = env)
  invisible("future")
}

# Every kind of backend, as a function that starts one with two workers
# for the calling test. available_backends() names those this machine can
# start, so that a test of all of them still tests the others when a
# package is missing.
backends <- list(
  PSOCK = function(env = parent.frame()) local_workers(2, env = env),
  FORK = function(env = parent.frame()) {
    cl <- parallel::makeForkCluster(2)
    withr::defer(stop_workers(cl), envir = env)
    cl
  },
  parallelly = function(env = parent.frame()) {
    cl <- starting_with_libs(
      parallelly::makeClusterPSOCK(2, autoStop = FALSE, verbose = FALSE)
    )
    withr::defer(stop_workers(cl), envir = env)
    cl
  },
  mirai = function(env = parent.frame()) local_mirai_cluster(2, env = env),
  mirai_daemons = function(env = parent.frame()) local_mirai_daemons(2, env = env),
  future = function(env = parent.frame()) local_future_plan(2, env = env)
)

available_backends <- function() {
  usable <- c(
    PSOCK = TRUE,
    FORK = .Platform$OS.type == "unix",
    parallelly = requireNamespace("parallelly", quietly = TRUE),
    mirai = is_installed_at_least("mirai", "2.0.0"),
    mirai_daemons = is_installed_at_least("mirai", "2.0.0"),
    future = is_installed_at_least("future", "1.40.0")
  )
  names(usable)[usable]
}

is_installed_at_least <- function(package, version) {
  requireNamespace(package, quietly = TRUE) &&
    utils::packageVersion(package) >= version
}

# A fitness function that does what a file says once the test writes it:
# "fail" (every block), "die" (the worker of the first block that takes
# the file ends its own process) or "stop" (that worker stops itself with
# SIGSTOP, after writing its process id to the file's name with ".pid"). Until then it is rowSums(population^2),
# the same here and on any worker.
flagged_fitness <- function(env = parent.frame()) {
  flag <- withr::local_tempfile(.local_envir = env)
  at_top_level(velmo_test_flag = flag, env = env, function(population) {
    if (file.exists(velmo_test_flag)) {
      # Another block may have taken the file in the meantime.
      what <- tryCatch(readLines(velmo_test_flag), error = function(e) "",
                       warning = function(w) "")
      if (identical(what, "fail")) stop("no convergence")
      taken <- what %in% c("die", "stop") && suppressWarnings(
        file.rename(velmo_test_flag, paste0(velmo_test_flag, ".taken"))
      )
      if (taken && identical(what, "die")) {
        tools::pskill(Sys.getpid(), tools::SIGKILL)
        Sys.sleep(10)
      }
      if (taken) {
        # Until the test kills it.
        writeLines(as.character(Sys.getpid()), paste0(velmo_test_flag, ".pid"))
        tools::pskill(Sys.getpid(), tools::SIGSTOP)
      }
    }
    rowSums(population^2)
  })
}

raise_flag <- function(what) {
  writeLines(what, get("velmo_test_flag", envir = globalenv()))
}

# Runs in a child process, which the test interrupts with a real SIGINT when
# it prints "waiting": velmo() on `backend` ("mirai" or "future") waits then
# for blocks that sleep `sleep` seconds. It prints "returned" as soon as
# velmo() has returned, and then runs again on the same backend.
interrupted_backend_session <- function(backend, sleep) {
  library(Velmo)
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  assign("velmo_test_flag", tempfile(), envir = globalenv())
  fitness <- function(population) {
    if (file.exists(velmo_test_flag)) Sys.sleep(as.numeric(readLines(velmo_test_flag)))
    rowSums(population^2)
  }
  environment(fitness) <- globalenv()
  cluster <- if (backend == "mirai") {
    mirai::make_cluster(2)
  } else {
    future::plan(future::multisession, workers = 2)
    "future"
  }
  set.seed(1)
  reference <- matrix(runif(3 * 20), 3, 20)
  slow_from_two <- function(state) {
    if (state$generation == 1) {
      writeLines(as.character(sleep), velmo_test_flag)
      cat("waiting\n")
    }
  }
  first <- withCallingHandlers(
    velmo(reference, 10, 5, fitness = fitness, cluster = cluster, progress = FALSE,
          monitor = slow_from_two),
    warning = function(w) invokeRestart("muffleWarning")
  )
  cat("returned\n")
  unlink(velmo_test_flag)
  started <- proc.time()[["elapsed"]]
  set.seed(2)
  again <- tryCatch(
    velmo(reference, 10, 2, fitness = fitness, cluster = cluster, progress = FALSE)$fitness,
    error = function(e) e
  )
  again_took <- proc.time()[["elapsed"]] - started
  set.seed(2)
  serial <- velmo(reference, 10, 2, fitness = fitness, progress = FALSE)$fitness
  list(first = list(first$stopped, first$generations), again = again,
       again_took = again_took, serial = serial)
}

# Starts interrupted_backend_session() and interrupts it; returns its result
# and how long it took to return after the interrupt.
interrupt_backend <- function(backend, sleep) {
  child <- callr::r_bg(interrupted_backend_session, args = list(backend, sleep),
                       libpath = .libPaths(), stdout = "|", stderr = "2>&1")
  withr::defer(if (child$is_alive()) child$kill())
  seen <- wait_for_line(child, "^waiting$")
  expect_true("waiting" %in% seen, label = paste(seen, collapse = "\n"))
  Sys.sleep(1)
  sent <- Sys.time()
  child$interrupt()
  seen <- wait_for_line(child, "^returned$", 30)
  took <- as.double(Sys.time() - sent, units = "secs")
  expect_true("returned" %in% seen, label = paste(seen, collapse = "\n"))
  child$wait(120000)
  c(child$get_result(), took = took)
}
