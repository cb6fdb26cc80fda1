# The family of errors every exported function raises. The messages
# themselves are in the snapshots of the test files of the checks that
# raise them.

family <- c("velmo_error", "error", "condition")

test_that("each kind of error has its class, the older class it had, then velmo_error", {
  released <- structure(list(state = list2env(list(released = TRUE))),
                        class = "velmo_cluster")
  newer <- shown_fit(generations = 1)
  newer$version <- "99.0.0"
  cases <- list(
    list(quote(selection(op_population, op_fitness, -2)), "velmo_error_argument"),
    list(quote(selection(op_population, rep(Inf, 4), 1)), "velmo_error_contract"),
    list(quote(velmo(run_reference, 6, 2, progress = FALSE,
                     fitness = function(p) stop("no fitness today"))),
         c("velmo_error_run", "velmo_run_error")),
    list(quote(velmo_called_with(resume = newer)),
         c("velmo_error_resume", "velmo_resume_error")),
    list(quote(velmo_called_with(checkpoint = tempdir())),
         c("velmo_error_checkpoint", "velmo_checkpoint_error")),
    list(quote(evaluate_fitness(op_reference, op_population, cluster = released)),
         c("velmo_error_cluster", "velmo_cluster_error")),
    list(quote(evaluate_fitness(op_reference, op_population, cluster = "mirai")),
         c("velmo_cluster_kind_error", "velmo_error_argument")),
    list(quote(prepare_cluster(1)), c("velmo_cluster_argument_error", "velmo_error_argument"))
  )
  for (case in cases) {
    condition <- tryCatch(eval(case[[1]]), error = identity)
    expect_identical(class(condition), c(case[[2]], family),
                     label = deparse(case[[1]])[1])
  }
})

test_that("an error names the exported function that was called", {
  fit <- shown_fit(generations = 1)
  cases <- list(
    quote(velmo(run_reference, population_size = 0)),
    quote(selection(op_population, op_fitness, NA)),
    quote(crossover(op_population, -1)),
    quote(mutation(op_population, 2)),
    quote(replacement(op_population, op_population, -1)),
    quote(initialize_population(op_reference, "a")),
    quote(evaluate_fitness(op_reference, op_population[, 1:2])),
    quote(prepare_cluster("mirai")),
    quote(release_cluster(list())),
    quote(plot(fit, show = "nothing"))
  )
  for (call in cases) {
    condition <- tryCatch(eval(call), error = identity)
    expect_s3_class(condition, "velmo_error")
    expected <- call
    if (identical(call[[1]], as.name("plot"))) expected[[1]] <- as.name("plot.velmo")
    expect_identical(conditionCall(condition), expected)
  }
})

test_that("the call is the user's, compacted, whoever called the function", {
  # Through do.call() the values stand in the call; they are described.
  condition <- tryCatch(do.call(selection, list(op_population, op_fitness, -1)),
                        error = identity)
  expect_identical(conditionCall(condition),
                   as.call(list(as.name("selection"), as.name("<double matrix 4 x 3>"),
                                op_fitness, -1)))
  # From inside a run, an exported function the user's code calls is named;
  # the run's error names velmo().
  set.seed(1)
  condition <- tryCatch(
    velmo(run_reference, 6, 1, progress = FALSE,
          fitness = function(p) selection(p, rowSums(p), -1)),
    error = identity
  )
  expect_s3_class(condition, "velmo_error_run")
  expect_identical(conditionCall(condition)[[1]], as.name("velmo"))
  expect_identical(conditionCall(condition$parent),
                   quote(selection(p, rowSums(p), -1)))
  # Nowhere near an exported function (a worker, say), there is no call.
  expect_null(conditionCall(tryCatch(velmo_abort("x"), error = identity)))
})

test_that("handlers written for the older classes still catch", {
  newer <- shown_fit(generations = 1)
  newer$version <- "99.0.0"
  calls <- 0
  fails_later <- function(p) {
    calls <<- calls + 1
    if (calls > 1) stop("no")
    rowSums(p)
  }
  set.seed(1)
  run_error <- tryCatch(
    velmo(run_reference, 6, 2, progress = FALSE, fitness = fails_later),
    velmo_run_error = function(e) e
  )
  expect_s3_class(run_error$run, "velmo")
  expect_identical(run_error$generation, 1L)
  expect_identical(conditionMessage(run_error$parent), "no")
  resume_error <- tryCatch(velmo_called_with(resume = newer),
                           velmo_resume_error = function(e) "caught")
  expect_identical(resume_error, "caught")
  checkpoint_error <- tryCatch(velmo_called_with(checkpoint = tempdir()),
                               velmo_checkpoint_error = function(e) "caught")
  expect_identical(checkpoint_error, "caught")
  any_error <- tryCatch(selection(op_population, op_fitness, -1),
                        velmo_error = function(e) "caught")
  expect_identical(any_error, "caught")
  # A cluster's error keeps where it happened, and a run it ends keeps it too.
  worker_error <- new_velmo_error("lost", "cluster", worker = 2L,
                                  host = "h", block = NA_integer_)
  run_error <- new_run_error("Fitness evaluation failed", NULL, 3L, worker_error)
  expect_identical(class(run_error),
                   c("velmo_error_run", "velmo_run_error", "velmo_error_cluster",
                     "velmo_cluster_error", family))
  expect_identical(run_error[c("worker", "host", "block", "generation")],
                   list(worker = 2L, host = "h", block = NA_integer_, generation = 3L))
})

test_that("memory that runs out in a run is velmo_error_memory, carrying the run", {
  # R's own refusal of a vector no machine holds, and the message a worker
  # sends back when it ran out.
  hungry <- list(
    function(p) if (nrow(p) < 10) double(2^45) else rowSums(p^2),
    function(p) if (nrow(p) < 10) stop("cannot allocate vector of size 7.5 Gb") else rowSums(p^2)
  )
  if (nzchar(Sys.getenv("VELMO_CHECKER"))) hungry <- hungry[2]
  for (fitness in hungry) {
    set.seed(1)
    condition <- tryCatch(
      velmo(run_reference, population_size = 10, generations = 3,
            num_offspring = 4, num_replaced = 4, fitness = fitness,
            progress = FALSE),
      error = identity)
    expect_identical(class(condition),
                     c("velmo_error_run", "velmo_run_error",
                       "velmo_error_memory", family))
    expect_s3_class(condition$run, "velmo")
    expect_identical(condition$run$generations, 0L)
    expect_identical(condition$generation, 1L)
  }
})

test_that("no C++ exception class reaches a user of the operators", {
  for (call in lapply(contract_cases, `[[`, 1)) {
    classes <- tryCatch(eval(call), error = function(e) class(e))
    expect_false(any(c("C++Error", "std::invalid_argument") %in% classes),
                 label = deparse(call)[1])
    expect_true("velmo_error" %in% classes, label = deparse(call)[1])
  }
})

test_that("memory that cannot be had is the package's error too, with R's message", {
  # Results of 2^51 cells, beyond any address space, are refused at once
  # (sanitizers would stop the process instead).
  skip_if(nzchar(Sys.getenv("VELMO_CHECKER")), "huge allocations are not checked")
  cases <- list(
    quote(crossover(matrix(0, 1, 2^20), 2^31 - 1)),
    quote(initialize_population(matrix(0, 2^20, 1), 2^31 - 1))
  )
  for (call in cases) {
    condition <- tryCatch(eval(call), error = identity)
    expect_identical(class(condition), c("velmo_error_memory", family))
    expect_match(conditionMessage(condition), "^cannot allocate vector of size")
    expect_identical(conditionCall(condition), call)
    expect_s3_class(condition$parent, "error")
  }
})

test_that("warnings name the call too", {
  # A population that cannot change, and points passed as rows.
  tall <- matrix(seq_len(12) / 7, 6, 2)
  warnings <- list(
    tryCatch(velmo_called_with(elitism = 10), warning = identity),
    tryCatch(velmo(tall, fitness = function(p) rowSums(p^2), generations = 0,
                   progress = FALSE), warning = identity)
  )
  for (warning in warnings) {
    expect_s3_class(warning, "velmo_warning")
    expect_identical(conditionCall(warning)[[1]], as.name("velmo"))
  }
})
