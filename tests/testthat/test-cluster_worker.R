# The worker side, called here as a worker would call it.

test_that("the worker side answers every request with its tag, failures included", {
  key <- "velmo-test-key"
  withr::defer(worker_forget(key))
  reference <- matrix(as.double(1:6), 3, 2)
  population <- matrix(c(0.5, 2, 4, 1, 3, 8), 2, 3)
  ask <- function(...) worker_entry(list(tag = "t", ...))
  score <- function() ask(op = "squared_error", key = key, population = serialize(population, NULL))
  mine <- function(x) x * 2
  fitness <- function() serialize(pack_function(function(p) {
    if (!is.matrix(p)) stop("not a matrix")
    mine(rowSums(p))
  })$payload, NULL)
  held <- "it holds no reference data for this run (was the worker restarted, or the prepared cluster released?)"
  cases <- list(
    list(score(), list(tag = "t", ok = FALSE, error = held)),
    list(ask(op = "keep_reference", key = key, reference_data = serialize(reference, NULL)),
         list(tag = "t", ok = TRUE, value = NULL)),
    list(score(), list(tag = "t", ok = TRUE, value = evaluate_fitness_cpp(reference, population))),
    list(ask(op = "user_fitness", key = key, population = serialize(population, NULL)),
         list(tag = "t", ok = FALSE, error = sub("reference data", "fitness function", held))),
    list(ask(op = "keep_fitness", key = key, fitness = fitness()),
         list(tag = "t", ok = TRUE, value = NULL)),
    list(ask(op = "user_fitness", key = key, population = serialize(population, NULL)),
         list(tag = "t", ok = TRUE, value = rowSums(population) * 2)),
    list(ask(op = "user_fitness", key = key, population = serialize("x", NULL)),
         list(tag = "t", ok = FALSE, error = "not a matrix")),
    list(ask(op = "replace everything", key = key),
         list(tag = "t", ok = FALSE, error = "this build of Velmo knows no request \"replace everything\"")),
    list(ask(op = "forget", key = key), list(tag = "t", ok = TRUE, value = NULL)),
    list(score(), list(tag = "t", ok = FALSE, error = held))
  )
  for (k in seq_along(cases)) {
    expect_identical(cases[[k]][[1]], cases[[k]][[2]], label = sprintf("request %d", k))
  }
})

test_that("the probe reports the worker without needing Velmo", {
  answer <- worker_probe(list(tag = "p", fingerprint = build_fingerprint))
  expect_identical(answer$tag, "p")
  expect_identical(answer$value$error, NULL)
  expect_identical(answer$value$version, velmo_version())
  expect_identical(answer$value$build, session_build())
  expect_length(answer$value$build, 2)
  expect_false(anyNA(answer$value$build))
  expect_identical(answer$value$pid, Sys.getpid())
  expect_identical(answer$value$host, Sys.info()[["nodename"]])
  # What is sent to a worker before it has loaded Velmo must not need it.
  for (f in list(worker_probe, worker_entry, build_fingerprint)) {
    expect_identical(environment(f), baseenv())
  }
})
