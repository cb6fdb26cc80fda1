skip_child_processes(callr = FALSE)

set.seed(12)
checks_reference <- matrix(rnorm(5 * 20), 5, 20)

test_that("a worker that died since the cluster's last use is named before anything is sent", {
  # Two workers at most: R CMD check --as-cran allows no more.
  cl <- local_workers(2)
  pids <- worker_pids(cl)
  kill_worker(pids[2])
  error <- expect_error(
    velmo(checks_reference, 6, 2, fitness = rowSums, cluster = cl, progress = FALSE),
    class = "velmo_cluster_error"
  )
  expect_identical(error$worker, 2L)
  expect_identical(error$host, "localhost")
  expect_match(conditionMessage(error),
               "^Worker 2 of 2 \\(host \"localhost\"\\) cannot be used: its connection was closed")
  expect_match(conditionMessage(error), "Stop the cluster with parallel::stopCluster()", fixed = TRUE)
})

test_that("a global that changes during a run goes to the workers again, as the serial run sees it", {
  cl <- local_workers(2)
  shift <- 1
  own <- at_top_level(shift = shift, function(population) rowSums((population - shift)^2))
  move <- function(state) {
    if (state$generation == 2) assign("shift", 3, envir = globalenv())
  }
  run <- function(cluster) {
    assign("shift", 1, envir = globalenv())
    set.seed(9)
    velmo(checks_reference, 8, 5, fitness = own, monitor = move, cluster = cluster,
          progress = FALSE)
  }
  serial <- run(NULL)
  fields <- c("best", "best_fitness", "history", "population", "fitness", "seed_end")
  expect_identical(run(cl)[fields], serial[fields])

  # Daemons that take blocks from any run keep the function under the
  # run's key: the old one is forgotten when the function goes again, and
  # the new one when the run ends.
  if (is_installed_at_least("mirai", "2.0.0")) {
    local_mirai_daemons(2)
    expect_identical(run("mirai")[fields], serial[fields])
    keys <- unlist(mirai::collect_mirai(lapply(1:2, function(i) {
      mirai::mirai({
        Sys.sleep(0.3)
        ls(asNamespace("Velmo")$worker_store)
      })
    })))
    expect_identical(grep("^velmo-", keys, value = TRUE), character())
  }

  # A prepared cluster keeps what prepare_cluster() sent: the run stops.
  assign("shift", 1, envir = globalenv())
  prepared <- prepare_cluster(cl, fitness = own)
  withr::defer(release_cluster(prepared))
  error <- expect_error(run(prepared), class = "velmo_error")
  expect_match(conditionMessage(error),
               "^Fitness evaluation failed in generation 3: `fitness` uses variables that changed during the run \\(`shift`\\)")
  expect_identical(error$run$generations, 2L)
})
