resume_fit <- local({
  set.seed(31)
  velmo(run_fixture, 8, 6, progress = FALSE)
})

# The message velmo() stops with when resuming `run`, or "resumed".
resume_message <- function(run, reference = run_fixture, ...) {
  set.seed(4)
  before <- .Random.seed
  tryCatch({
    velmo(reference, resume = run, generations = 2, progress = FALSE, ...)
    "resumed"
  }, error = function(e) {
    expect_s3_class(e, "velmo_error")
    expect_identical(.Random.seed, before)
    conditionMessage(e)
  })
}

test_that("an edited or damaged run is refused, naming what is wrong", {
  flip <- function(run) {
    run$population[3, 2] <- run$population[3, 2] + 2^-30
    run
  }
  damages <- list(
    function(r) {r$settings$mutation_rate <- 5; r},
    function(r) {r$settings$mutation_sd <- -1; r},
    function(r) {r$settings$elitism <- 9L; r},
    function(r) {r$settings$num_parents <- NULL; r},
    function(r) {r$population <- r$population[-1, ]; r},
    function(r) {r$history <- r$history[-7, ]; r},
    function(r) {r$generations <- 9L; r},
    function(r) {r$best_fitness <- r$best_fitness / 2; r},
    function(r) {r$best_generation <- 7L; r},
    function(r) {r$history <- NULL; r},
    function(r) {r$history$step <- NULL; r},
    function(r) {r$fitness <- as.character(r$fitness); r},
    function(r) {r$version <- "9.9.9"; r},
    function(r) {r$version <- "banana"; r},
    function(r) {r$seed_end <- r$seed_end[1:100]; r},
    function(r) {r$seed_end[1] <- 10499L; r},
    function(r) {r$seed_end[3:626] <- 0L; r},
    function(r) {r$seed_end[1] <- 10405L; r},
    flip,
    function(r) {r$stopped <- "patience"; r}
  )
  expect_identical(resume_message(resume_fit), "resumed")
  # Each refusal is a velmo_error that leaves the generator alone
  # (resume_message() checks both); the messages are kept by snapshot.
  messages <- vapply(damages, function(damage) resume_message(damage(resume_fit)), "")
  expect_false(any(messages == "resumed"))
  expect_snapshot(writeLines(paste0("* ", messages)),
                  transform = function(x) gsub(as.character(utils::packageVersion("Velmo")),
                                               "<version>", x, fixed = TRUE))
})

test_that("a run resumes only with the reference values and the function it was run with", {
  shifted <- run_fixture + 0.5
  permuted <- run_fixture[, c(2, 1, 3:8)]
  refused <- character()
  refused[["other values"]] <- resume_message(resume_fit, shifted)
  expect_identical(resume_message(resume_fit, permuted), refused[["other values"]])
  # The same values in other storage are the same data.
  counts <- round(run_fixture * 100)
  set.seed(5)
  counted <- velmo(counts, 8, 2, progress = FALSE)
  storage.mode(counts) <- "integer"
  expect_identical(resume_message(counted, counts), "resumed")

  centre <- 1
  own <- at_top_level(centre = centre, function(population) rowSums((population - centre)^2))
  set.seed(6)
  run <- velmo(run_fixture, 8, 3, fitness = own, progress = FALSE)
  expect_identical(resume_message(run, fitness = own), "resumed")
  other <- at_top_level(function(population) rowSums(population^2))
  refused[["other code"]] <- resume_message(run, fitness = other)
  assign("centre", 2, envir = globalenv())
  refused[["a global changed"]] <- resume_message(run, fitness = own)
  made <- function(scale) function(population) rowSums(population^2) * scale
  set.seed(6)
  run <- velmo(run_fixture, 8, 3, fitness = made(2), progress = FALSE)
  expect_identical(resume_message(run, fitness = made(2)), "resumed")
  refused[["an enclosed value changed"]] <- resume_message(run, fitness = made(3))
  expect_false(any(refused == "resumed"))
  expect_snapshot(writeLines(paste0(names(refused), ": ", refused)))
})

test_that("resume_check = \"data\" records what changed as the refusal says it", {
  # Names as odd as a sentence: the record must name them whole.
  scaled <- function(scale) {
    env <- new.env(parent = globalenv())
    assign("a. Scale", scale, envir = env)
    f <- function(population, ...) rowSums(population^2) * `a. Scale`
    environment(f) <- env
    f
  }
  cases <- list(
    "other code" = list(given = list(fitness = function(population, ...) {
      rowSums(abs(population))
    }), names = character()),
    "a value changed" = list(given = list(fitness = scaled(3)), names = "a. Scale"),
    "an argument changed" = list(given = list(fitness = scaled(2), "b. B" = 5),
                                 names = "b. B")
  )
  set.seed(6)
  run <- velmo(run_fixture, 8, 3, fitness = scaled(2), "b. B" = 4, progress = FALSE)
  for (name in names(cases)) {
    case <- cases[[name]]
    refused <- do.call(resume_message, c(list(run), case$given))
    set.seed(4)
    resumed <- do.call(velmo, c(list(run_fixture, resume = run, generations = 2,
                                     progress = FALSE, resume_check = "data"),
                                case$given))
    record <- resumed$fingerprint$resumed_with
    expect_length(record, 1L)
    expect_match(record, "^resumed after generation 3 with resume_check = \"data\": ",
                 label = name)
    fact <- sub("^[^:]*: ", "", record)
    # The refusal's fact without its advice.
    expect_true(startsWith(refused, paste0(fact, " ")), label = name)
    expect_false(grepl("resume_check", fact, fixed = TRUE), label = name)
    for (quoted in sprintf("`%s`", case$names)) {
      expect_match(fact, quoted, fixed = TRUE, label = name)
    }
  }
})

test_that("the checksum covers every field, also fields a later version adds", {
  run <- resume_fit
  run$search <- list(restarts = 2L)
  expect_match(resume_message(run), "has been edited or damaged", fixed = TRUE)
  sealed <- seal_run(run)
  expect_identical(resume_message(sealed), "resumed")
  sealed$search$restarts <- 3L
  expect_match(resume_message(sealed), "has been edited or damaged", fixed = TRUE)
})

test_that("a run of an earlier version without a checksum resumes with a warning", {
  old <- resume_fit
  old$checksum <- NULL
  old$fingerprint <- NULL
  set.seed(4)
  expect_warning(more <- velmo(run_fixture, resume = old, generations = 2, progress = FALSE),
                 "carries no checksum of its state", fixed = TRUE)
  expect_identical(more$generations, 8L)
})

test_that("a run of Velmo 0.3.1, digested through files, is still checked", {
  old <- resume_fit
  old$fingerprint <- list(reference = legacy_fingerprint(run_fixture)$reference,
                          fitness = NULL, byte_order = .Platform$endian)
  fields <- unclass(old)
  fields$checksum <- NULL
  old$checksum <- legacy_digest(list(fields))
  expect_identical(resume_message(old), "resumed")
  expect_match(resume_message(old, run_fixture + 1), "other values", fixed = TRUE)
  old$stopped <- "patience"
  expect_match(resume_message(old), "edited or damaged", fixed = TRUE)
  # Its digest of a function was of Velmo's own wrapper: not checked, said.
  own <- function(population) rowSums(population^2)
  set.seed(6)
  run <- unclass(velmo(run_fixture, 8, 3, fitness = own, progress = FALSE))
  run$fingerprint <- list(reference = legacy_fingerprint(run_fixture)$reference,
                          fitness = list(code = "0"), byte_order = .Platform$endian)
  run$checksum <- NULL
  run$checksum <- legacy_digest(list(run))
  run <- structure(run, class = "velmo")
  set.seed(4)
  expect_warning(more <- velmo(run_fixture, resume = run, generations = 2,
                               fitness = own, progress = FALSE),
                 class = "velmo_warning")
  expect_identical(more$generations, 5L)
})

# Runs in a child: the same run made in a fresh session, with the function
# defined again from its source, keeping its source references.
fingerprint_elsewhere <- function(reference) {
  library(Velmo)
  options(keep.source = TRUE)
  exprs <- parse(text = c("centre <- 1",
                          "own <- function(population) rowSums((population - centre)^2) # distance"),
                 keep.source = TRUE)
  for (e in exprs) eval(e, globalenv())
  set.seed(6)
  velmo(reference, 8, 3, fitness = get("own", globalenv()), progress = FALSE)
}

test_that("fingerprints and checksums are the same in another session", {
  skip_child_processes()
  there <- callr::r(fingerprint_elsewhere, args = list(run_fixture), libpath = .libPaths())
  own <- at_top_level(centre = 1, function(population) rowSums((population - centre)^2))
  set.seed(6)
  here <- velmo(run_fixture, 8, 3, fitness = own, progress = FALSE)
  expect_identical(there$fingerprint, here$fingerprint)
  expect_identical(state_checksum(there), there$checksum)
  expect_identical(resume_message(there, fitness = own), "resumed")
})

test_that("a run from a platform of the other byte order resumes with a warning", {
  moved <- resume_fit
  moved$fingerprint$byte_order <- if (.Platform$endian == "little") "big" else "little"
  moved <- seal_run(moved)
  set.seed(4)
  expect_warning(more <- velmo(run_fixture + 1, resume = moved, generations = 2, progress = FALSE),
                 "cannot recompute", fixed = TRUE)
  expect_identical(more$generations, 8L)
})

test_that("`resume` must be a run", {
  expect_snapshot(error = TRUE, velmo_called_with(resume = list(settings = list())))
})

# Whole runs resumed: in this session and in another, and what a resume
# refuses.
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
  expect_error_table(called = "velmo", class = "velmo_error_resume", alist(
    velmo(run_fixture[-1, ], resume = fit),
    velmo(run_fixture[, -1], resume = fit),
    velmo(renamed, resume = fit),
    velmo(run_fixture, resume = fit, num_parents = 2, mutation_rate = 0.3),
    velmo(run_fixture, resume = fit, elitism = 0),
    velmo(run_fixture, resume = own),
    velmo(run_fixture, resume = fit, fitness = rowSums)
  ))
  expect_error_table(called = "velmo", alist(
    velmo(run_fixture, resume = unclass(fit))
  ))

  # The stopping rules may change.
  more <- velmo(run_fixture, resume = fit, generations = Inf, patience = 2,
                progress = FALSE)
  expect_identical(more$stopped, "patience")
  expect_identical(more$settings$patience, 2)
})

test_that("a run of a version that pooled its unit gene by gene keeps that unit on resume", {
  seen <- new.env()
  trace("gene_units", where = asNamespace("Velmo"), print = FALSE,
        tracer = bquote(assign("centred", centred, envir = .(seen))))
  on.exit(untrace("gene_units", where = asNamespace("Velmo")), add = TRUE)
  unit_on_resume <- function(version) {
    run <- resume_fit
    run$version <- version
    set.seed(4)
    velmo(run_fixture, resume = seal_run(run), generations = 7, progress = FALSE)
    seen$centred
  }
  # NA takes the spreads gene by gene (gene_units()), as 0.5.0 did; the
  # restarts of such a run then start from the unit it started with.
  expect_identical(unit_on_resume("0.5.0"), NA_real_)
  expect_true(is.finite(unit_on_resume(as.character(utils::packageVersion("Velmo")))))
})
