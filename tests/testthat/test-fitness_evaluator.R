# Worker processes take a while to start and the memory checkers run R under
# valgrind, where they would take much longer still. CRAN runs the tests inside
# R CMD check without NOT_CRAN; the project's own test command runs them
# outside it.
skip_if(nzchar(Sys.getenv("VELMO_CHECKER")), "worker processes under a memory checker")
skip_if(nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) &&
          !identical(Sys.getenv("NOT_CRAN"), "true"), "On CRAN")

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

# Local PSOCK workers that load the Velmo under test, stopped when `env` ends.
local_workers <- function(n, env = parent.frame()) {
  cl <- parallel::makePSOCKcluster(n)
  withr::defer(stop_workers(cl), envir = env)
  parallel::clusterCall(cl, .libPaths, .libPaths())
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

kill_worker <- function(pid) {
  tools::pskill(pid)
  for (k in 1:100) {
    if (!isTRUE(tools::pskill(pid, 0L))) break
    Sys.sleep(0.05)
  }
}

references_on <- function(cl) {
  unlist(parallel::clusterEvalQ(cl, ls(asNamespace("Velmo")$worker_references)))
}

workers <- local_workers(2, env = teardown_env())

set.seed(11)
reference <- matrix(rnorm(12 * 5), 12, 5)

test_that("fitness over the workers is bit-identical to the serial call", {
  always_ship()
  special <- matrix(rnorm(9 * 12), 9, 12)
  special[2, 3] <- NA
  special[5, 1] <- NaN
  special[8, 12] <- Inf
  named <- matrix(rnorm(4 * 12), 4, 12,
                  dimnames = list(paste0("i", 1:4), paste0("g", 1:12)))
  cases <- list(
    "no rows" = matrix(0, 0, 12),
    "fewer rows than workers" = matrix(rnorm(12), 1, 12),
    "rows not a multiple of the workers" = matrix(rnorm(7 * 12), 7, 12),
    "blocks across the kernel's row groups" = matrix(rnorm(261 * 12), 261, 12),
    "NA, NaN and Inf in different blocks" = special,
    "row and column names" = named
  )
  for (native in c(TRUE, FALSE)) {
    withr::local_options(velmo.cluster_native_format = native)
    prepared <- prepare_cluster(workers, reference)
    for (name in names(cases)) {
      population <- cases[[name]]
      serial <- evaluate_fitness_cpp(reference, population)
      label <- sprintf("%s (native format %s)", name, native)
      expect_identical(evaluate_fitness(reference, population, cluster = workers),
                       serial, label = label)
      expect_identical(evaluate_fitness(reference, population, cluster = prepared),
                       serial, label = label)
    }
    release_cluster(prepared)
  }
  expect_identical(references_on(workers), character(0))
})

test_that("reference data without genes or samples scores zero on the workers too", {
  always_ship()
  for (shape in list(c(0, 4), c(3, 0))) {
    empty <- matrix(0, shape[1], shape[2])
    population <- matrix(rnorm(5 * shape[1]), 5, shape[1])
    expect_identical(evaluate_fitness(empty, population, cluster = workers),
                     evaluate_fitness_cpp(empty, population))
  }
})

test_that("the cluster path draws no random numbers", {
  always_ship()
  population <- matrix(rnorm(7 * 12), 7, 12)
  set.seed(5)
  before <- .Random.seed
  prepared <- prepare_cluster(workers, reference)
  evaluate_fitness(reference, population, cluster = prepared)
  evaluate_fitness(reference, population, cluster = workers)
  release_cluster(prepared)
  expect_identical(.Random.seed, before)
})

test_that("populations the native code refuses or coerces are left to it", {
  always_ship()
  short <- matrix(1, 3, 11)
  expect_identical(
    tryCatch(evaluate_fitness(reference, short, cluster = workers),
             error = function(e) conditionMessage(e)),
    tryCatch(evaluate_fitness(reference, short),
             error = function(e) conditionMessage(e))
  )
  whole <- matrix(1:36, 3, 12)
  expect_identical(evaluate_fitness(reference, whole, cluster = workers),
                   evaluate_fitness_cpp(reference, whole))
})

test_that("a seeded velmo() run is the same with and without a cluster", {
  always_ship()
  run <- function(cluster) {
    set.seed(2024)
    fit <- velmo(reference, population_size = 9, generations = 4,
                 progress = FALSE, cluster = cluster)
    expect_identical(fit$cluster, !is.null(cluster))
    list(fit = fit[setdiff(names(fit), c("elapsed", "call", "cluster"))],
         seed = .Random.seed)
  }
  serial <- run(NULL)
  prepared <- prepare_cluster(workers, reference)
  withr::defer(release_cluster(prepared))
  clusters <- list("two workers" = workers, "one worker" = workers[1],
                   "a prepared cluster" = prepared)
  for (name in names(clusters)) {
    expect_identical(run(clusters[[name]]), serial, label = name)
  }
  # A run with a plain cluster frees the workers' copy when it ends.
  expect_identical(references_on(workers), rep(prepared$key, 2))
})

test_that("small populations stay in the calling session", {
  population <- matrix(rnorm(100 * 12), 100, 12)
  decide <- function(rows, genes, samples, workers = 2) {
    prepared <- list(cluster = vector("list", workers),
                     reference_data = matrix(0, genes, samples))
    ship_population(prepared, matrix(0, rows, genes))
  }
  withr::local_options(velmo.cluster_min_work = 1e6, velmo.cluster_min_samples = 64)
  cases <- data.frame(
    rows = c(100, 128, 129, 400, 400, 400, 400),
    genes = c(1000, 1000, 1000, 1000, 1000, 1, 1000),
    samples = c(128, 128, 128, 128, 32, 128, 128),
    workers = c(2, 2, 2, 2, 2, 2, 1),
    ships = c(FALSE, FALSE, TRUE, TRUE, FALSE, FALSE, FALSE),
    why = c("one row group", "one full row group", "two row groups",
            "large", "too few samples", "too little work", "one worker")
  )
  for (k in seq_len(nrow(cases))) {
    with(cases[k, ], expect_identical(decide(rows, genes, samples, workers), ships,
                                      label = why))
  }
  # A run whose populations all stay here never sends the reference data.
  held <- list()
  watch <- function(state) held[[length(held) + 1]] <<- references_on(workers)
  velmo(reference, 6, 2, progress = FALSE, monitor = watch, cluster = workers)
  expect_length(unlist(held), 0)
  always_ship()
  held <- list()
  velmo(reference, 6, 2, progress = FALSE, monitor = watch, cluster = workers)
  expect_identical(lengths(held), c(2L, 2L, 2L))
  expect_length(unique(unlist(held)), 1)

  # Below the threshold a cluster that can no longer compute is not asked.
  withr::local_options(velmo.cluster_min_work = NULL, velmo.cluster_min_samples = NULL)
  gone <- local_workers(1)
  prepared <- prepare_cluster(gone, reference)
  kill_worker(prepared$workers$pid[1])
  expect_identical(evaluate_fitness(reference, population, cluster = prepared),
                   evaluate_fitness_cpp(reference, population))
})

test_that("a worker without Velmo is named before any work is sent", {
  mixed <- join_clusters(local_workers(1), local_worker_without_velmo())
  population <- matrix(rnorm(3 * 12), 3, 12)
  calls <- list(
    prepare = function() prepare_cluster(mixed, reference),
    evaluate = function() evaluate_fitness(reference, population, cluster = mixed),
    velmo = function() velmo(reference, 5, 2, progress = FALSE, cluster = mixed)
  )
  for (name in names(calls)) {
    error <- expect_error(calls[[name]](), class = "velmo_cluster_error",
                          label = name)
    expect_identical(error$worker, 2L, label = name)
    expect_identical(error$host, "localhost", label = name)
    expect_match(conditionMessage(error),
                 "^Worker 2 of 2 \\(host \"localhost\", process [0-9]+\\) failed while loading Velmo: ",
                 label = name)
  }
  # Nothing was left behind: the first worker still answers, and holds nothing.
  expect_identical(references_on(mixed[1]), character(0))
  expect_identical(evaluate_fitness(reference, population),
                   evaluate_fitness_cpp(reference, population))
})

test_that("a worker that dies is named and the session carries on", {
  always_ship()
  cl <- local_workers(2)
  population <- matrix(rnorm(5 * 12), 5, 12)
  prepared <- prepare_cluster(cl, reference)
  kill_worker(prepared$workers$pid[2])
  error <- expect_error(evaluate_fitness(reference, population, cluster = prepared),
                        class = "velmo_cluster_error")
  expect_identical(error$worker, 2L)
  expect_match(conditionMessage(error),
               "^Worker 2 of 2 \\(host \"localhost\", process [0-9]+\\) failed while computing fitness: ")
  expect_match(conditionMessage(error), "start a new one", fixed = TRUE)
  # The surviving worker was not left with an unread answer.
  expect_identical(parallel::clusterEvalQ(cl[1], 6 * 7), list(42))
  expect_identical(evaluate_fitness(reference, population),
                   evaluate_fitness_cpp(reference, population))
  expect_silent(release_cluster(prepared))
})

test_that("a worker that dies during velmo() stops the run with its name", {
  always_ship()
  cl <- local_workers(2)
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  kill_at_two <- function(state) if (state$generation == 2) kill_worker(pids[1])
  error <- expect_error(
    velmo(reference, 6, 5, progress = FALSE, monitor = kill_at_two, cluster = cl),
    class = "velmo_cluster_error"
  )
  expect_identical(error$worker, 1L)
  expect_identical(references_on(cl[2]), character(0))
  set.seed(3)
  expect_s3_class(velmo(reference, 6, 2, progress = FALSE), "velmo")
})

test_that("a worker that fails but lives leaves the cluster usable", {
  always_ship()
  population <- matrix(rnorm(4 * 12), 4, 12)
  prepared <- prepare_cluster(workers, reference)
  withr::defer(release_cluster(prepared))
  parallel::clusterCall(workers[2], function(key) {
    rm(list = key, envir = asNamespace("Velmo")$worker_references)
  }, prepared$key)
  error <- expect_error(evaluate_fitness(reference, population, cluster = prepared),
                        class = "velmo_cluster_error")
  expect_identical(error$worker, 2L)
  expect_match(conditionMessage(error), "holds no reference data", fixed = TRUE)
  expect_identical(evaluate_fitness(reference, population, cluster = workers),
                   evaluate_fitness_cpp(reference, population))
})

test_that("prepared clusters are tied to their reference data and their lifetime", {
  prepared <- prepare_cluster(workers, reference)
  population <- matrix(rnorm(3 * 12), 3, 12)
  expect_error(evaluate_fitness(reference + 1, population, cluster = prepared),
               "not the matrix this cluster was prepared with", fixed = TRUE)
  expect_output(print(prepared), "<velmo_cluster: reference data 12 x 5 on 2 workers (localhost)>",
                fixed = TRUE)
  release_cluster(prepared)
  expect_silent(release_cluster(prepared))
  expect_error(evaluate_fitness(reference, population, cluster = prepared),
               "has been released", fixed = TRUE)
  expect_error(prepare_cluster(workers, matrix(1L, 2, 2)),
               "`reference_data` must be a double matrix", fixed = TRUE)
  expect_error(prepare_cluster(list(), reference),
               "`cluster` must be a cluster from the parallel package", fixed = TRUE)
})
