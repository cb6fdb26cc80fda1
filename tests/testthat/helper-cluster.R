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

# Local PSOCK workers that load the Velmo under test (or the one in the
# first of `libs`), stopped when `env` ends. The library paths go to the
# workers when they start: a worker's .libPaths() cannot be set by sending
# it this session's .libPaths, which would set the paths of that copy only.
local_workers <- function(n, env = parent.frame(), libs = .libPaths()) {
  cl <- withr::with_envvar(
    c(R_LIBS = paste(libs, collapse = .Platform$path.sep)),
    parallel::makePSOCKcluster(n)
  )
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
