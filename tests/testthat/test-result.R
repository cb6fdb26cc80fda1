test_that("a run resumed is identical to the run made in one call", {
  objective <- function(population) rowSums((population - 1)^2)
  cases <- list(
    list(name = "built-in fitness", args = list()),
    list(name = "user fitness, elitism, own step",
         args = list(fitness = objective, elitism = 2, mutation_sd = 0.7))
  )
  for (case in cases) {
    set.seed(1)
    whole <- do.call(velmo, c(list(run_fixture, 12, 100, progress = FALSE), case$args))
    whole_seed <- .Random.seed

    set.seed(1)
    first <- do.call(velmo, c(list(run_fixture, 12, 40, progress = FALSE), case$args))
    runif(5) # whatever the session does in between
    more <- velmo(run_fixture, resume = first, generations = 60, progress = FALSE,
                  fitness = case$args$fitness)
    expect_identical(run_outcome(more), run_outcome(whole), label = case$name)
    expect_identical(.Random.seed, whole_seed, label = case$name)
    expect_identical(more$seed_start, whole$seed_start, label = case$name)
    expect_identical(more$settings, whole$settings, label = case$name)

    # Resuming for no generations changes nothing but the call.
    again <- velmo(run_fixture, resume = whole, generations = 0, progress = FALSE,
                   fitness = case$args$fitness)
    expect_identical(run_outcome(again), run_outcome(whole), label = case$name)
  }
})

# Runs in a child: reads a saved run and resumes it.
resume_saved <- function(file, reference, generations) {
  library(Velmo)
  fit <- velmo(reference, resume = readRDS(file), generations = generations,
               progress = FALSE)
  list(fit = fit, seed = .Random.seed)
}

test_that("a run saved with saveRDS() resumes identically in another R session", {
  skip_child_processes()
  set.seed(2)
  whole <- velmo(run_fixture, 12, 60, progress = FALSE)
  whole_seed <- .Random.seed
  set.seed(2)
  first <- velmo(run_fixture, 12, 25, progress = FALSE)
  file <- withr::local_tempfile(fileext = ".rds")
  saveRDS(first, file)
  result <- callr::r(resume_saved, args = list(file, run_fixture, 35),
                     libpath = .libPaths())
  expect_identical(run_outcome(result$fit), run_outcome(whole))
  expect_identical(result$seed, whole_seed)
})

test_that("a resume refuses other data and changed settings", {
  set.seed(3)
  fit <- velmo(run_fixture, 8, 3, progress = FALSE)
  set.seed(3)
  own <- velmo(run_fixture, 8, 3, fitness = rowSums, progress = FALSE)
  renamed <- run_fixture
  rownames(renamed)[2] <- "other"
  cases <- list(
    list(quote(velmo(run_fixture[-1, ], resume = fit)),
         "`reference_data` is 5 x 8, but `resume` was run on reference data of 6 genes x 8 samples."),
    list(quote(velmo(run_fixture[, -1], resume = fit)),
         "`reference_data` is 6 x 7, but `resume` was run on reference data of 6 genes x 8 samples."),
    list(quote(velmo(renamed, resume = fit)),
         "The row names of `reference_data` are not the gene names `resume` was run with."),
    list(quote(velmo(run_fixture, resume = fit, num_parents = 2, mutation_rate = 0.3)),
         "`num_parents`, `mutation_rate` cannot be changed when resuming a run; `resume` brings their own."),
    list(quote(velmo(run_fixture, resume = fit, elitism = 0)),
         "`elitism` cannot be changed when resuming a run; `resume` brings its own."),
    list(quote(velmo(run_fixture, resume = own)),
         "`resume` is a run of your own `fitness` function: pass the same function as `fitness` again."),
    list(quote(velmo(run_fixture, resume = fit, fitness = rowSums)),
         "`resume` is a run of the built-in squared error; a run cannot change its `fitness`."),
    list(quote(velmo(run_fixture, resume = unclass(fit))),
         "`resume` must be a run returned by velmo() (or read from its checkpoint), not an object of class <list>.")
  )
  for (case in cases) {
    set.seed(4)
    before <- .Random.seed
    condition <- tryCatch(eval(case[[1]]), error = identity)
    expect_identical(conditionMessage(condition), case[[2]])
    expect_identical(.Random.seed, before)
  }

  # The stopping rules may change.
  more <- velmo(run_fixture, resume = fit, generations = Inf, patience = 2,
                progress = FALSE)
  expect_identical(more$stopped, "patience")
  expect_identical(more$settings$patience, 2)
})

test_that("a checkpoint holds the run so far and is replaced whole", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "run.rds")
  on_disk <- integer()
  watch <- function(state) {
    on_disk[state$generation + 1] <<- if (file.exists(path)) readRDS(path)$generations else NA
  }
  set.seed(5)
  fit <- velmo(run_fixture, 8, 10, monitor = watch, checkpoint = path,
               checkpoint_every = 4, progress = FALSE)
  # The monitor runs before its own generation's checkpoint is written.
  expect_identical(on_disk, c(NA, NA, NA, NA, NA, 4L, 4L, 4L, 4L, 8L, 8L))
  expect_identical(readRDS(path), fit)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "run.rds")

  # A write that fails half-way leaves the previous checkpoint as it was.
  half_written <- function(run, file) {
    writeBin(serialize(run, NULL)[1:100], file)
    stop("No space left on device")
  }
  expect_error(write_checkpoint(unclass(fit), path, save = half_written),
               "No space left on device")
  expect_identical(readRDS(path), fit)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "run.rds")

  # A run that fails leaves its run so far.
  set.seed(5)
  condition <- tryCatch(
    velmo(run_fixture, 8, 10, checkpoint = path, checkpoint_every = 2,
          monitor = function(state) if (state$generation == 3) stop("no"),
          progress = FALSE),
    velmo_error = identity
  )
  expect_identical(readRDS(path), condition$run)
  expect_identical(condition$run$generations, 3L)
})

# Runs in a child until it is killed: every generation's run is written to
# `path`, and each write of this population takes a while.
checkpointed_run <- function(path) {
  library(Velmo)
  set.seed(6)
  reference <- matrix(rnorm(2000 * 4), 2000, 4)
  velmo(reference, 500, 1e6, checkpoint = path, checkpoint_every = 1,
        progress = FALSE, monitor = function(state) cat("generation", state$generation, "\n"))
}

test_that("a process killed at any moment leaves a checkpoint that resumes", {
  skip_child_processes()
  dir <- withr::local_tempdir()
  path <- file.path(dir, "run.rds")
  for (delay in c(0, 0.13, 0.31)) {
    child <- callr::r_bg(checkpointed_run, args = list(path),
                         libpath = .libPaths(), stdout = "|", stderr = "2>&1")
    seen <- wait_for_line(child, "generation 3 ")
    Sys.sleep(delay)
    child$kill()
    child$wait(10000)
    expect_true(any(grepl("generation 3 ", seen)), label = paste(seen, collapse = "\n"))
    run <- readRDS(path)
    expect_s3_class(run, "velmo")
    expect_identical(run$stopped, "checkpoint")
    expect_gte(run$generations, 2L)
    unlink(path)
  }
  set.seed(6)
  reference <- matrix(rnorm(2000 * 4), 2000, 4)
  more <- velmo(reference, resume = run, generations = 1, progress = FALSE)
  expect_identical(more$generations, run$generations + 1L)
})

test_that("calls made with do.call() print in a few lines", {
  fit <- do.call(velmo, list(run_fixture, 6, 1, progress = FALSE,
                             monitor = function(state) NULL))
  expect_identical(
    deparse(fit$call),
    c("velmo(reference_data = `<double matrix 6 x 8>`, population_size = 6, ",
      "    generations = 1, progress = FALSE, monitor = `<function>`)")
  )
})
