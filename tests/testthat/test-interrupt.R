# A real SIGINT sent to a child R process in the middle of a long native
# call. Every long loop checks for an interrupt after about a millisecond
# of work, so the call must end long before it would finish, release what
# it holds and leave the child able to carry on: first in detail for a
# fitness evaluation, then for every operator that can run long.

# Runs in the child. It scores a population whose evaluation would take
# many seconds, after timing a small slice of it to know how long the
# whole would take on this machine.
interrupted_evaluation <- function(samples, size, slice) {
  library(Velmo)
  fitness <- function(ref, pop) .Call("_Velmo_evaluate_fitness_cpp", ref, pop, PACKAGE = "Velmo")
  reference <- matrix(seq(0, 1, length.out = samples), 1, samples)
  # An environment with a finalizer rides on the population as an
  # attribute: it can only be collected once the native code lets go.
  released <- FALSE
  guard <- new.env()
  reg.finalizer(guard, function(e) released <<- TRUE)
  population <- matrix(seq(0, 1, length.out = size), size, 1)
  attr(population, "guard") <- guard
  rm(guard)

  t0 <- proc.time()[[3]]
  fitness(reference, population[seq_len(slice), , drop = FALSE])
  projected <- (proc.time()[[3]] - t0) * size / slice

  set.seed(2024)
  seed_before <- .Random.seed
  cat("started\n")
  t0 <- proc.time()[[3]]
  outcome <- tryCatch({
    fitness(reference, population)
    "finished"
  }, interrupt = function(i) "interrupted")
  elapsed <- proc.time()[[3]] - t0
  seed_kept <- identical(.Random.seed, seed_before)

  rm(population)
  invisible(gc())
  invisible(gc())

  # Carry on: a small evaluation, and initialisation drawing from the stream.
  small <- fitness(matrix(c(1, 0, 3, 4), 2, 2), matrix(c(2, 1, 2, 0), 2, 2))
  init <- function() {
    .Call("_Velmo_initialize_population_cpp", matrix(as.double(1:12), 3, 4), 5L,
          PACKAGE = "Velmo")
  }
  set.seed(5)
  a <- init()
  after_a <- .Random.seed
  set.seed(5)
  b <- init()
  list(outcome = outcome, elapsed = elapsed, projected = projected,
       seed_kept = seed_kept, released = released, small = small,
       repeatable = identical(a, b) && identical(after_a, .Random.seed),
       uniform = runif(1))
}

test_that("SIGINT stops a long evaluation promptly and the session carries on", {
  skip_child_processes()

  # One gene, 5e5 samples and 5e5 individuals: 2.5e11 squared differences,
  # about half a minute of work on a fast core, in eight megabytes.
  child <- callr::r_bg(interrupted_evaluation,
                       args = list(samples = 5e5, size = 5e5, slice = 4000),
                       libpath = .libPaths(), stdout = "|", stderr = "2>&1")
  on.exit(if (child$is_alive()) child$kill(), add = TRUE)

  deadline <- Sys.time() + 120
  seen <- character()
  while (!"started" %in% seen && child$is_alive() && Sys.time() < deadline) {
    child$poll_io(1000)
    seen <- c(seen, child$read_output_lines())
  }
  expect_true("started" %in% seen, label = paste(seen, collapse = "\n"))
  # Let the native loop get going before the signal arrives.
  Sys.sleep(0.25)
  expect_true(child$is_alive())
  child$interrupt()
  child$wait(120000)
  expect_false(child$is_alive())
  result <- child$get_result()

  expect_identical(result$outcome, "interrupted")
  expect_lt(result$elapsed, result$projected / 5)
  expect_true(result$seed_kept)
  expect_true(result$released)
  expect_identical(result$small, c(10, 20))
  expect_true(result$repeatable)
  expect_true(result$uniform > 0 && result$uniform < 1)
})

# Runs in the child: sets up a call that would run for a second or more,
# says "started", runs it and says at once whether it was interrupted, so
# that the parent can time the interrupt. Then the session must still draw
# and run the operator on a small input.
interrupted_call <- function(setup, call, small) {
  library(Velmo)
  env <- new.env()
  eval(setup, env)
  set.seed(3)
  cat("started\n")
  flush(stdout())
  outcome <- tryCatch({
    eval(call, env)
    "finished"
  }, interrupt = function(i) "interrupted")
  cat(outcome, "\n", sep = "")
  flush(stdout())
  list(outcome = outcome, uniform = runif(1), small = eval(small, env))
}

test_that("SIGINT stops every long operator within a fraction of a second", {
  skip_child_processes()
  op <- function(name, ...) {
    as.call(c(as.name(".Call"), paste0("_Velmo_", name, "_cpp"), list(...), PACKAGE = "Velmo"))
  }
  cases <- list(
    "fitness, one gene of many samples" = list(
      setup = quote({
        reference <- matrix(seq(0, 1, length.out = 4e6), 1)
        population <- matrix(0.5, 5e4, 1)
      }),
      call = op("evaluate_fitness", quote(reference), quote(population))),
    "mutation" = list(
      setup = quote({
        RNGkind("L'Ecuyer-CMRG")
        offspring <- matrix(0, 4000, 4000)
      }),
      call = op("mutation", quote(offspring), 1)),
    "crossover without genes" = list(
      setup = quote(parents <- matrix(0, 3, 0)),
      call = op("crossover", quote(parents), .Machine$integer.max)),
    "replacement without genes" = list(
      setup = quote(population <- matrix(0, 3, 0)),
      call = op("replacement", quote(population), matrix(0, 0, 0), .Machine$integer.max)),
    "selection of many rows" = list(
      setup = quote({
        population <- matrix(0, 1e7, 1)
        fitness <- runif(1e7)
      }),
      call = op("selection", quote(population), quote(fitness), 5e6L)),
    "initialisation" = list(
      setup = quote({
        RNGkind("L'Ecuyer-CMRG")
        reference <- matrix(0, 3000, 2)
      }),
      call = op("initialize_population", quote(reference), 1e4L))
  )
  small <- quote(.Call("_Velmo_crossover_cpp", matrix(1, 2, 2), 3L, PACKAGE = "Velmo"))
  for (name in names(cases)) {
    child <- callr::r_bg(interrupted_call,
                         args = list(setup = cases[[name]]$setup, call = cases[[name]]$call,
                                     small = small),
                         libpath = .libPaths(), stdout = "|", stderr = "2>&1")
    seen <- wait_for_line(child, "^started$")
    expect_true("started" %in% seen, label = paste(name, paste(seen, collapse = "\n")))
    # Let the native loop get going before the signal arrives.
    Sys.sleep(0.2)
    sent <- Sys.time()
    child$interrupt()
    wait_for_line(child, "^(interrupted|finished)$")
    latency <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
    child$wait(60000)
    if (child$is_alive()) child$kill()
    # An interrupt that arrives only after the call has returned escapes the
    # child's handler and ends the child instead.
    result <- tryCatch(child$get_result(),
                       error = function(e) list(outcome = conditionMessage(e)))
    expect_identical(result$outcome, "interrupted", label = name)
    expect_lt(latency, 0.5, label = name)
    expect_true(result$uniform > 0 && result$uniform < 1, label = name)
    expect_identical(result$small, matrix(1, 3, 2), label = name)
  }
})
