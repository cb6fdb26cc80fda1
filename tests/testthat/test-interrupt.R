# A real SIGINT sent to a child R process in the middle of a long fitness
# evaluation. The native loop checks for an interrupt every few million
# element operations, so the call must end long before it would finish,
# release what it holds, leave the generator's state as it was and leave
# the child able to carry on.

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

# CRAN runs the tests inside R CMD check without NOT_CRAN; the project's own
# test command runs them outside it.
skip_if_cran_check <- function() {
  if (nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) && !identical(Sys.getenv("NOT_CRAN"), "true")) {
    skip("On CRAN")
  }
}

test_that("SIGINT stops a long evaluation promptly and the session carries on", {
  skip_if_cran_check()
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("VELMO_CHECKER")), "child processes are not checked")
  skip_if_not_installed("callr")
  skip_if_not_installed("processx")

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
