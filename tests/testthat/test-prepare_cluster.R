skip_child_processes(callr = FALSE)

workers <- local_workers(2, env = teardown_env())

set.seed(12)
reference <- matrix(rnorm(12 * 5), 12, 5, dimnames = list(paste0("g", 1:12), NULL))

test_that("prepared clusters are tied to their reference data and their lifetime", {
  prepared <- prepare_cluster(workers, reference)
  population <- matrix(rnorm(3 * 12), 3, 12)
  expect_error(evaluate_fitness(reference + 1, population, cluster = prepared),
               "not the matrix this cluster was prepared with", fixed = TRUE)
  expect_output(print(prepared), sprintf(
    "<velmo_cluster: reference data 12 x 5 on 2 workers (%s)>", this_host
  ), fixed = TRUE)
  release_cluster(prepared)
  expect_silent(release_cluster(prepared))
  expect_output(print(prepared), "on 2 workers (.*), released>")
  expect_error(evaluate_fitness(reference, population, cluster = prepared),
               "has been released", fixed = TRUE)
  expect_error(release_cluster(workers),
               "`x` must be an object returned by prepare_cluster().", fixed = TRUE)
  expect_error(prepare_cluster(list(), reference),
               "`cluster` must be a cluster from the parallel package", fixed = TRUE)
  expect_error(prepare_cluster(workers[0], reference), "It has no workers.", fixed = TRUE)
  expect_error(prepare_cluster(workers, matrix("1", 2, 2)),
               "`reference_data` must be a numeric matrix, not a character matrix.",
               fixed = TRUE)
  expect_error(prepare_cluster(workers), "not neither.", fixed = TRUE)
  expect_error(prepare_cluster(workers, reference, rowSums), "not both.", fixed = TRUE)
  expect_identical(held_on(workers), character(0))
})

test_that("integer and logical reference data are prepared as double", {
  population <- matrix(rnorm(3 * 4), 3, 4)
  for (data in list(matrix(1:8, 4, 2), matrix(c(TRUE, FALSE), 4, 2))) {
    prepared <- prepare_cluster(workers, data)
    expect_identical(prepared$reference_data, as_double_matrix(data))
    withr::with_options(
      list(velmo.cluster_min_work = 0, velmo.cluster_min_samples = 0),
      expect_identical(evaluate_fitness(data, population, cluster = prepared),
                       evaluate_fitness(data, population))
    )
    release_cluster(prepared)
  }
})

test_that("a cluster prepared with your function runs it while nothing has changed", {
  scaled <- at_top_level(
    velmo_test_scale = 2,
    function(population) rowSums(population) * velmo_test_scale
  )
  prepared <- prepare_cluster(workers, fitness = scaled)
  withr::defer(release_cluster(prepared))
  expect_output(print(prepared), sprintf(
    "<velmo_cluster: a fitness function on 2 workers (%s)>", this_host
  ), fixed = TRUE)
  run <- function(fitness = scaled, cluster = prepared) {
    set.seed(1)
    velmo(reference, 6, 2, fitness = fitness, cluster = cluster, progress = FALSE)$fitness
  }
  # The serial run compiles the function, which changes nothing that counts.
  serial <- run(cluster = NULL)
  expect_identical(run(), serial)

  assign("velmo_test_scale", 3, envir = globalenv())
  expect_error(run(), paste0(
    "`fitness` uses global variables that have changed (`velmo_test_scale`) since ",
    "prepare_cluster() sent it to the workers; call prepare_cluster() with it again."
  ), fixed = TRUE)
  assign("velmo_test_scale", 2, envir = globalenv())
  expect_identical(run(), serial)

  captured <- local({
    step <- 1
    function(population) rowSums(population) + step
  })
  with_captured <- prepare_cluster(workers, fitness = captured)
  withr::defer(release_cluster(with_captured))
  environment(captured)$step <- 2

  squared_error <- prepare_cluster(workers, reference)
  withr::defer(release_cluster(squared_error))
  population <- matrix(0, 2, 12)
  mismatches <- list(
    list(quote(run(function(population) rowSums(population))),
         "`fitness` is not the function the cluster was prepared with"),
    list(quote(run(captured, with_captured)),
         "`fitness` uses variables of its environment that have changed since prepare_cluster()"),
    list(quote(velmo(reference, cluster = prepared, progress = FALSE)),
         "`cluster` was prepared with your own `fitness` function"),
    list(quote(evaluate_fitness(reference, population, cluster = prepared)),
         "`cluster` was prepared with your own `fitness` function"),
    list(quote(run(cluster = squared_error)),
         "`cluster` was prepared with reference data for the built-in squared error")
  )
  for (case in mismatches) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
})
