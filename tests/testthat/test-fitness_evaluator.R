skip_child_processes(callr = FALSE)

workers <- local_workers(2, env = teardown_env())

set.seed(11)
reference <- matrix(rnorm(12 * 5), 12, 5, dimnames = list(paste0("g", 1:12), NULL))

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
  prepared <- prepare_cluster(workers, reference)
  # Blocks travel in this session's byte order when the workers share it,
  # and in the portable format otherwise.
  portable <- prepared
  portable$workers$endian <- "not this one"
  formats <- list("native format" = prepared, "portable format" = portable)
  for (format in names(formats)) {
    for (name in names(cases)) {
      population <- cases[[name]]
      serial <- call_routine("evaluate_fitness", list(reference, population))
      label <- sprintf("%s (%s)", name, format)
      expect_identical(evaluate_fitness(reference, population, cluster = formats[[format]]),
                       serial, label = label)
    }
  }
  for (name in names(cases)) {
    expect_identical(evaluate_fitness(reference, cases[[name]], cluster = workers),
                     call_routine("evaluate_fitness", list(reference, cases[[name]])), label = name)
  }
  release_cluster(prepared)
  expect_identical(held_on(workers), character(0))
})

test_that("reference data without genes or samples scores zero on the workers too", {
  always_ship()
  for (shape in list(c(0, 4), c(3, 0))) {
    empty <- matrix(0, shape[1], shape[2])
    population <- matrix(rnorm(5 * shape[1]), 5, shape[1])
    expect_identical(evaluate_fitness(empty, population, cluster = workers),
                     call_routine("evaluate_fitness", list(empty, population)))
  }
})

test_that("the cluster path draws no random numbers", {
  always_ship()
  population <- matrix(rnorm(7 * 12), 7, 12)
  worker_seeds <- function() {
    parallel::clusterEvalQ(workers, get0(".Random.seed", globalenv(), inherits = FALSE))
  }
  on_workers <- worker_seeds()
  set.seed(5)
  before <- .Random.seed
  prepared <- prepare_cluster(workers, reference)
  evaluate_fitness(reference, population, cluster = prepared)
  evaluate_fitness(reference, population, cluster = workers)
  release_cluster(prepared)
  prepared <- prepare_cluster(workers, fitness = rowSums)
  velmo_cluster <- fitness_evaluator(reference, prepared, rowSums)
  velmo_cluster$evaluate(population, 0L)
  release_cluster(prepared)
  expect_identical(.Random.seed, before)
  expect_identical(worker_seeds(), on_workers)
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
                   call_routine("evaluate_fitness", list(reference, whole)))
})

test_that("a seeded velmo() run is the same with and without a cluster", {
  always_ship()
  run <- function(cluster, data = reference) {
    set.seed(2024)
    fit <- velmo(data, population_size = 9, generations = 4,
                 progress = FALSE, cluster = cluster)
    expect_identical(fit$cluster, !is.null(cluster))
    list(fit = fit[setdiff(names(fit), c("elapsed", "call", "cluster", "checksum"))],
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
  # Integer reference data is taken as double on every path, the cluster's
  # included.
  counts <- matrix(as.integer(round(reference * 10)), 12, 5)
  expect_identical(run(workers, counts), run(NULL, counts))
  counted <- prepare_cluster(workers, counts)
  expect_identical(run(counted, counts), run(NULL, counts))
  population <- matrix(rnorm(5 * 12), 5, 12)
  expect_identical(evaluate_fitness(counts, population, cluster = counted),
                   evaluate_fitness(counts, population))
  release_cluster(counted)
  # A run with a plain cluster frees the workers' copy when it ends.
  expect_identical(held_on(workers), rep(prepared$key, 2))
})

test_that("small populations and few samples stay in the calling session", {
  decide <- function(rows, genes, samples, workers = 2) {
    cluster_pays(workers, matrix(0, genes, samples), matrix(0, rows, genes))
  }
  withr::local_options(velmo.cluster_min_work = 1e6, velmo.cluster_min_samples = 64)
  cases <- data.frame(
    rows = c(1, 2, 16, 15, 400, 400, 400, 400, 0),
    genes = c(1000, 1000, 1000, 1000, 1000, 1, 1000, 1000, 1000),
    samples = c(128, 128, 128, 128, 32, 128, 128, 128, 128),
    workers = c(2, 2, 2, 2, 2, 2, 1, 4, 2),
    ships = c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, TRUE, FALSE),
    why = c("one row", "too little work", "just enough work",
            "uneven blocks save a row less", "too few samples",
            "too little work per row", "one worker", "large", "no rows")
  )
  for (k in seq_len(nrow(cases))) {
    with(cases[k, ], expect_identical(decide(rows, genes, samples, workers), ships,
                                      label = why))
  }
  # A run whose populations all stay here never sends the reference data.
  held <- list()
  watch <- function(state) held[[length(held) + 1]] <<- held_on(workers)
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
  population <- matrix(rnorm(100 * 12), 100, 12)
  prepared <- prepare_cluster(gone, reference)
  kill_worker(prepared$workers$pid[1])
  expect_identical(evaluate_fitness(reference, population, cluster = prepared),
                   call_routine("evaluate_fitness", list(reference, population)))
})

test_that("the thresholds are checked where they are read", {
  reference_data <- matrix(0, 3, 3)
  population <- matrix(0, 4, 3)
  bad <- list(NA, NaN, -1, "1", c(1, 2), TRUE, NULL)
  for (option in c("velmo.cluster_min_samples", "velmo.cluster_min_work")) {
    for (value in bad[-length(bad)]) {
      withr::with_options(stats::setNames(list(value), option), expect_error(
        cluster_pays(2, reference_data, population),
        sprintf("Option `%s` must be a single non-negative number (or Inf), not ", option),
        fixed = TRUE, label = paste(option, deparse(value))
      ))
    }
    withr::with_options(stats::setNames(list(Inf), option),
                        expect_false(cluster_pays(2, reference_data, population)))
  }
  withr::local_options(velmo.cluster_min_samples = NA)
  expect_error(evaluate_fitness(reference, matrix(0, 4, 12), cluster = workers),
               "not NA; `options(velmo.cluster_min_samples = NULL)` restores the default.",
               fixed = TRUE)
})

test_that("your own fitness on the workers gives the serial run", {
  # A function of the top level that uses global variables and a global
  # function, as a script would define them; a closure over local data; and
  # a function of the gene names, which the blocks keep.
  top_level <- at_top_level(
    velmo_test_centre = c(1, -2, 0.5, 3, 0, 2),
    velmo_test_distance = function(x) sum(abs(x - velmo_test_centre)),
    function(population) apply(population, 1, velmo_test_distance)
  )
  weights <- seq(0.5, 3, by = 0.5)
  closure <- local({
    w <- weights
    function(population) as.vector(population^2 %*% w)
  })
  by_name <- function(population) population[, "gene2"] - population[, "gene5"]
  box <- withr::with_seed(4, matrix(runif(6 * 20, -5, 5), 6,
                                    dimnames = list(paste0("gene", 1:6), NULL)))
  run <- function(fitness, cluster) {
    set.seed(77)
    fit <- velmo(box, population_size = 11, generations = 3, fitness = fitness,
                 cluster = cluster, progress = FALSE)
    list(fit = fit[setdiff(names(fit), c("elapsed", "call", "cluster", "checksum"))],
         seed = .Random.seed, cluster = fit$cluster)
  }
  functions <- list("top level with globals" = top_level, "closure" = closure,
                    "gene names" = by_name)
  for (name in names(functions)) {
    serial <- run(functions[[name]], NULL)
    expect_false(serial$cluster)
    serial$cluster <- TRUE
    expect_identical(run(functions[[name]], workers), serial, label = name)
    prepared <- prepare_cluster(workers, fitness = functions[[name]])
    expect_identical(run(functions[[name]], prepared), serial, label = name)
    release_cluster(prepared)
  }
  expect_identical(held_on(workers), character(0))
})

test_that("your own function goes to the workers once per run", {
  counting <- local({
    calls <- 0
    function(population) {
      calls <<- calls + 1
      rowSums(population^2)
    }
  })
  # How often each worker's copy of the function has been called so far.
  calls_on <- function(key) {
    unlist(parallel::clusterCall(workers, function(key) {
      f <- asNamespace("Velmo")$worker_store[[key]]$fitness
      environment(f)$calls
    }, key))
  }
  seen <- list()
  watch <- function(state) seen[[length(seen) + 1]] <<- calls_on(held_on(workers[1]))
  velmo(reference, 6, 3, fitness = counting, cluster = workers, progress = FALSE,
        monitor = watch)
  # Each worker's copy counts on from one generation to the next: it was
  # never sent again. Every generation has new rows, in one block or more.
  expect_length(seen, 4)
  for (g in 2:4) {
    expect_true(all(seen[[g]] >= seen[[g - 1]]))
    expect_gt(sum(seen[[g]]), sum(seen[[g - 1]]))
  }
  prepared <- prepare_cluster(workers, fitness = counting)
  withr::defer(release_cluster(prepared))
  velmo(reference, 6, 2, fitness = counting, cluster = prepared, progress = FALSE)
  after_one <- calls_on(prepared$key)
  velmo(reference, 6, 2, fitness = counting, cluster = prepared, progress = FALSE)
  expect_gt(sum(calls_on(prepared$key)), sum(after_one))
  expect_true(all(calls_on(prepared$key) >= after_one))
  # This session's copy was never called.
  expect_identical(environment(counting)$calls, 0)
})

test_that("a worker's error in your function names it and keeps the run so far", {
  failing <- function(population) {
    if (isTRUE(getOption("velmo.test_fail"))) stop("no convergence")
    rowSums(population^2)
  }
  # Worker 2 fails from generation 2 on; worker 1 never does, and no block
  # is sent once one has failed.
  fail_from_two <- function(state) {
    if (state$generation == 1) {
      parallel::clusterCall(workers[2], options, velmo.test_fail = TRUE)
    }
  }
  withr::defer(parallel::clusterCall(workers[2], options, velmo.test_fail = NULL))
  error <- expect_error(
    velmo(reference, 6, 5, fitness = failing, cluster = workers, progress = FALSE,
          monitor = fail_from_two),
    class = "velmo_error"
  )
  expect_s3_class(error, "velmo_cluster_error")
  expect_identical(error$worker, 2L)
  expect_identical(error$host, this_host)
  expect_match(conditionMessage(error), paste0(
    "^Fitness evaluation failed in generation 2: Worker 2 of 2 \\(host \"",
    this_host, "\", process [0-9]+\\) failed while computing fitness: no convergence[.]$"
  ))
  expect_identical(error$run$generations, 1L)
  expect_identical(error$run$stopped, "error")
  expect_true(error$run$cluster)
  # The cluster stays usable and holds nothing more.
  expect_identical(held_on(workers), character(0))
  parallel::clusterCall(workers[2], options, velmo.test_fail = NULL)
  set.seed(8)
  fit <- velmo(reference, 6, 1, fitness = failing, cluster = workers, progress = FALSE)
  expect_true(fit$cluster)
})

test_that("what your function returns on a worker is checked as in this session", {
  named <- function(population) stats::setNames(as.integer(rowSums(population > 0)),
                                                 seq_len(nrow(population)))
  population <- matrix(rnorm(7 * 12), 7, 12)
  serial <- fitness_evaluator(reference, NULL, named)$evaluate(population)
  on_workers <- fitness_evaluator(reference, workers, named)
  expect_identical(on_workers$evaluate(population), serial)
  on_workers$finish()
  cases <- list(
    list(fitness = function(population) as.character(rowSums(population)),
         message = "`fitness` returned a character vector of length [0-9]+; it must return"),
    list(fitness = function(population) 1,
         message = "`fitness` returned 1; it must return a numeric vector with one value per individual \\([0-9]+\\)"),
    list(fitness = function(population) factor(seq_len(nrow(population))),
         message = "`fitness` returned a factor")
  )
  for (case in cases) {
    evaluator <- fitness_evaluator(reference, workers, case$fitness)
    error <- expect_error(evaluator$evaluate(population), class = "velmo_cluster_error")
    expect_match(conditionMessage(error), paste0(
      "^Worker [12] of 2 .* failed while computing fitness: for its block of rows 1 to [0-9]+, ",
      case$message
    ))
    evaluator$finish()
  }
})

test_that("a name the workers cannot find is reported before the run starts", {
  attach(list(velmo_test_helper = function(x) sum(x^2)), name = "velmo_test_search",
         warn.conflicts = FALSE)
  withr::defer(detach("velmo_test_search", character.only = TRUE))
  uses_helper <- at_top_level(function(population) apply(population, 1, velmo_test_helper))
  generations <- 0
  error <- expect_error(
    velmo(reference, 6, 2, fitness = uses_helper, cluster = workers, progress = FALSE,
          monitor = function(state) generations <<- generations + 1),
    class = "velmo_cluster_error"
  )
  expect_false(inherits(error, "velmo_run_error"))
  expect_identical(generations, 0)
  expect_match(conditionMessage(error), paste0(
    "^Worker 1 of 2 .* failed while receiving the fitness function: `fitness` uses ",
    "`velmo_test_helper`, which this worker cannot find: this session finds it in ",
    "\"velmo_test_search\" on its search path"
  ))
  expect_identical(held_on(workers), character(0))
  set.seed(1)
  expect_s3_class(velmo(reference, 6, 1, fitness = uses_helper, progress = FALSE), "velmo")
})

test_that("a fork cluster computes the same as this session", {
  skip_on_os("windows")
  forked <- parallel::makeForkCluster(2)
  withr::defer(stop_workers(forked))
  always_ship()
  distance <- function(population) apply(population, 1, function(x) sum(abs(x)))
  for (fitness in list(NULL, distance)) {
    set.seed(3)
    fit <- velmo(reference, 8, 3, fitness = fitness, cluster = forked, progress = FALSE)
    set.seed(3)
    serial <- velmo(reference, 8, 3, fitness = fitness, progress = FALSE)
    expect_true(fit$cluster)
    expect_identical(fit[c("population", "fitness", "history", "seed_end")],
                     serial[c("population", "fitness", "history", "seed_end")])
  }
})

test_that("every backend gives the serial run and evaluation", {
  always_ship()
  top_level <- at_top_level(
    velmo_test_centre = c(1, -2, 0.5, 3, 0, 2, 1, 1, 0, 0, -1, 2),
    function(population) apply(population, 1, function(x) sum(abs(x - velmo_test_centre)))
  )
  run <- function(cluster, fitness) {
    set.seed(31)
    fit <- velmo(reference, population_size = 9, generations = 3, fitness = fitness,
                 cluster = cluster, progress = FALSE)
    list(fit = fit[c("population", "fitness", "history", "best", "seed_end")],
         cluster = fit$cluster)
  }
  serial <- lapply(list(top_level, NULL), function(f) run(NULL, f)$fit)
  populations <- list(matrix(0, 0, 12), matrix(rnorm(12), 1, 12),
                      matrix(rnorm(7 * 12), 7, 12))
  for (name in available_backends()) {
    cluster <- backends[[name]]()
    for (k in 1:2) {
      fit <- run(cluster, list(top_level, NULL)[[k]])
      expect_identical(fit$fit, serial[[k]], label = name)
      expect_true(fit$cluster, label = name)
    }
    # Populations of any size, one after the other, on the same backend.
    evaluator <- fitness_evaluator(reference, cluster, top_level)
    for (population in populations) {
      expect_identical(evaluator$evaluate(population),
                       fitness_evaluator(reference, NULL, top_level)$evaluate(population),
                       label = sprintf("%s, %d rows", name, nrow(population)))
      expect_identical(evaluate_fitness(reference, population, cluster = cluster),
                       call_routine("evaluate_fitness", list(reference, population)),
                       label = sprintf("%s, %d rows", name, nrow(population)))
    }
    evaluator$finish()
  }
})

test_that("what a fitness function returns is checked, and a bad value named", {
  cases <- alist(
    velmo(run_fixture, 6, 2, progress = FALSE,
          fitness = function(p) as.difftime(rowSums(p), units = "secs")),
    velmo(run_fixture, 6, 2, progress = FALSE,
          fitness = function(p) as.Date(rowSums(p), origin = "2000-01-01"))
  )
  expect_error_table(cases, "velmo_error_run", called = "velmo", untouched = FALSE)
  # Numbers with a class are named by it, not as the numbers they hold.
  for (case in cases) {
    expect_s3_class(tryCatch(eval(case), error = identity)$parent,
                    "velmo_error_fitness")
  }
})

test_that("what a fitness function returns reaches the run as a plain double vector", {
  # The common case (a plain double vector of the right length) is taken as
  # it is; names, dimensions, other attributes and other storage are not.
  values <- c(3, 1, 2)
  cases <- list(
    plain = values,
    named = stats::setNames(values, c("a", "b", "c")),
    column = matrix(values, ncol = 1L),
    attribute = structure(values, note = "x"),
    integer = c(3L, 1L, 2L),
    missing = c(NA, NA, NA)
  )
  for (name in names(cases)) {
    got <- as_fitness_values(cases[[name]], 3L)
    expected <- if (name == "missing") rep(NA_real_, 3) else values
    expect_identical(got, expected, label = name)
  }
  # A plain double vector of the wrong length is still refused.
  expect_error(as_fitness_values(c(1, 2), 3L), class = "velmo_error")
})
