skip_child_processes(callr = FALSE)
skip_if_not_installed("future", "1.40.0")

set.seed(14)
reference <- matrix(rnorm(12 * 5), 12, 5, dimnames = list(paste0("g", 1:12), NULL))

test_that("a plan, or a name that is not a backend, passed as cluster says what to pass", {
  plans <- list(future::sequential, future::multisession,
                future::tweak(future::multisession, workers = 2))
  for (plan in plans) {
    error <- expect_error(velmo(reference, 6, 1, cluster = plan, progress = FALSE),
                          class = "velmo_cluster_kind_error")
    expect_match(conditionMessage(error), paste0(
      "^`cluster` is a future plan \\([a-z]+\\), which cannot be passed itself: set it ",
      "with future::plan\\(\\) and pass `cluster = \"future\"`"))
  }
  expect_error(evaluate_fitness(reference, matrix(0, 2, 12), cluster = future::plan()),
               "pass `cluster = \"future\"`", fixed = TRUE)
  if (requireNamespace("mirai", quietly = TRUE) && identical(mirai::status()$daemons, 0L)) {
    error <- expect_error(velmo(reference, 6, 1, cluster = "mirai", progress = FALSE),
                          class = "velmo_cluster_kind_error")
    expect_match(conditionMessage(error), "none are set: start them first", fixed = TRUE)
  }
  for (bad in list("futures", NA_character_, c("future", "future"))) {
    expect_error(velmo(reference, 6, 1, cluster = bad, progress = FALSE),
                 class = "velmo_cluster_argument_error")
  }
})

test_that("blocks follow the plan's number of workers and draw no random numbers anywhere", {
  local_future_plan(3)
  withr::local_options(future.rng.onMisuse = "error")
  always_ship()
  seen <- list()
  sizes <- function(population) {
    nrow(population) + 0 * rowSums(population)
  }
  population <- matrix(rnorm(10 * 12), 10, 12)
  set.seed(2)
  before <- .Random.seed
  blocks <- lengths(balanced_blocks(10, 3, "user_fitness"))
  expect_gt(length(blocks), 3)
  expect_identical(fitness_evaluator(reference, "future", sizes)$evaluate(population),
                   as.double(rep(blocks, blocks)))
  expect_identical(evaluate_fitness(reference, population, cluster = "future"),
                   call_routine("evaluate_fitness", list(reference, population)))
  expect_identical(.Random.seed, before)
  # A fitness that draws gets future's own complaint.
  draws <- function(population) runif(nrow(population))
  expect_error(fitness_evaluator(reference, "future", draws)$evaluate(population),
               "random numbers", ignore.case = TRUE)
})

test_that("a worker with another build is named with its block", {
  local_future_plan(2)
  always_ship()
  # As if this session had another build than the workers.
  real <- session_build()
  transport$build <- c("0", real[2])
  withr::defer(transport$build <- real)
  population <- matrix(rnorm(5 * 12), 5, 12)
  for (fitness in list(NULL, rowSums)) {
    error <- expect_error(fitness_evaluator(reference, "future", fitness)$evaluate(population),
                          class = "velmo_cluster_error")
    expect_match(conditionMessage(error), paste0(
      "^Block 1 of [0-9]+ \\(rows 1 to [0-9]+, on host \"", this_host, "\", process [0-9]+\\) failed ",
      "while loading Velmo: it has another build of Velmo .* \\(its compiled code differs"))
    expect_identical(error$block, 1L)
  }
})

test_that("future workers attach the packages the objective uses; a name they lack is named with the fix for a plan", {
  local_future_plan(2)
  withr::local_package("codetools")
  uses_codetools <- at_top_level(function(population) {
    rowSums(population^2) + 0 * length(findGlobals(function() NULL))
  })
  expect_identical(function_packages(pack_function(uses_codetools)), "codetools")
  set.seed(3)
  on_plan <- velmo(reference, 6, 2, fitness = uses_codetools, cluster = "future",
                   progress = FALSE)
  set.seed(3)
  serial <- velmo(reference, 6, 2, fitness = uses_codetools, progress = FALSE)
  expect_identical(on_plan[c("population", "fitness", "seed_end")],
                   serial[c("population", "fitness", "seed_end")])
  # A function of an environment on the search path that is no package.
  attach(list(velmo_test_helper = function(x) x), name = "velmo_test_tools")
  withr::defer(detach("velmo_test_tools"))
  uses_helper <- at_top_level(function(population) velmo_test_helper(rowSums(population^2)))
  error <- expect_error(
    velmo(reference, 6, 1, fitness = uses_helper, cluster = "future", progress = FALSE),
    class = "velmo_cluster_error"
  )
  expect_match(conditionMessage(error), "make it a global variable", fixed = TRUE)
  expect_no_match(conditionMessage(error), "clusterEvalQ|clusterExport")
  for (bad in list(NA_character_, 1, "")) {
    expect_error(velmo(reference, 6, 1, packages = bad, progress = FALSE),
                 class = "velmo_error_argument")
  }
})

test_that("a scheduler's plan through future.batchtools gives the serial run", {
  skip_if_not_installed("future.batchtools")
  skip_on_os("windows")
  # Its job registries go to a temporary directory, not the tests' own.
  withr::local_options(future.cache.path = withr::local_tempdir())
  old <- future::plan(future.batchtools::batchtools_local)
  withr::defer(future::plan(old))
  fitness <- function(population) rowSums(abs(population))
  set.seed(12)
  on_jobs <- velmo(reference, 6, 1, fitness = fitness, cluster = "future", progress = FALSE)
  set.seed(12)
  serial <- velmo(reference, 6, 1, fitness = fitness, progress = FALSE)
  expect_true(on_jobs$cluster)
  expect_identical(on_jobs[c("population", "fitness", "seed_end")],
                   serial[c("population", "fitness", "seed_end")])
})

test_that("Ctrl-C during a run on a future plan returns at once and cancels its blocks", {
  skip_child_processes()
  # The blocks would sleep a minute: the next run comes back long before.
  out <- interrupt_backend("future", sleep = 60)
  expect_lt(out$took, 5)
  expect_identical(out$first, list("interrupt", 1L))
  expect_identical(out$again, out$serial)
  expect_lt(out$again_took, 30)
})
