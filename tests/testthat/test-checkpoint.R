# A good checkpoint is never replaced by a bad one, a path that cannot work
# is refused before any work, and two runs never share one checkpoint.

checkpoint_run <- function(path, generations = 6, seed = 11, ...) {
  set.seed(seed)
  velmo(run_fixture, 8, generations, checkpoint = path, checkpoint_every = 2,
        progress = FALSE, ...)
}

# What a directory holds, hidden files included.
dir_files <- function(dir) sort(list.files(dir, all.files = TRUE, no.. = TRUE))

test_that("a write that comes out short or warns never replaces the checkpoint", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "run.rds")
  fit <- checkpoint_run(path)
  # A full disk: the bytes stop short, and the only report is a warning
  # when the file is closed, which saveRDS() passes on as a warning.
  truncated <- function(run, file) {
    bytes <- serialize(run, NULL)
    writeBin(bytes[seq_len(length(bytes) %/% 2)], file)
    bytes
  }
  warned <- function(run, file) {
    saveRDS(run, file, compress = FALSE)
    warning("Problem closing connection:  No space left on device")
    NULL
  }
  damaged <- function(run, file) {
    bytes <- serialize(run, NULL)
    changed <- bytes
    changed[length(bytes) - 10L] <- as.raw(255L - as.integer(bytes[length(bytes) - 10L]))
    writeBin(changed, file)
    bytes
  }
  newer <- checkpoint_run(tempfile(), generations = 8)
  for (save in list(truncated, warned, damaged)) {
    error <- expect_error(write_checkpoint(newer, path, save = save),
                          class = "velmo_checkpoint_error")
    expect_match(conditionMessage(error), "previous checkpoint, if any, is kept", fixed = TRUE)
    expect_identical(readRDS(path), fit)
    expect_identical(dir_files(dir), "run.rds")
  }
  write_checkpoint(newer, path)
  expect_identical(readRDS(path), newer)
})

test_that("a failed write advises what fits its cause: free space only for a full disk", {
  # Relative paths keep the messages the same from one test run to the next.
  withr::local_dir(withr::local_tempdir())
  path <- "run.rds"
  fit <- checkpoint_run(path)
  failing <- function(message) function(run, file) stop(message, call. = FALSE)
  full <- failing("Problem closing connection:  No space left on device")
  read_only <- failing("cannot open file 'run.rds': Read-only file system")
  denied <- failing("cannot open file 'run.rds': Permission denied")
  no_memory <- failing("cannot allocate vector of size 8.0 Gb")
  unknown <- failing("something else")
  gone <- file.path("gone", "run.rds")
  expect_error_table(alist(
    write_checkpoint(fit, path, save = full),
    write_checkpoint(fit, path, save = read_only),
    write_checkpoint(fit, path, save = denied),
    write_checkpoint(fit, path, save = no_memory),
    write_checkpoint(fit, path, save = unknown)
  ), class = "velmo_checkpoint_error", called = NULL)
  # The temporary name, which holds the process and host, makes this
  # message differ from run to run.
  error <- expect_error(write_checkpoint(fit, gone), class = "velmo_checkpoint_error")
  expect_match(conditionMessage(error), "Create its directory \"gone\" again", fixed = TRUE)
  expect_identical(readRDS(path), fit)
})

test_that("a checkpoint that fails during the run ends it with an error that keeps the run", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "run.rds")
  first <- checkpoint_run(path, generations = 2)
  # The write of generation 4 fails as a full disk does: with a warning only.
  full_at_four <- function(state) {
    if (state$generation == 4) {
      trace_save(function(run, file) {
        saveRDS(run, file, compress = FALSE)
        warning("Problem closing connection:  No space left on device")
      })
    }
  }
  trace_save <- function(save) {
    assignInNamespace("save_run", save, "Velmo")
  }
  original <- get("save_run", envir = asNamespace("Velmo"))
  withr::defer(assignInNamespace("save_run", original, "Velmo"))
  error <- expect_error(checkpoint_run(path, generations = 8, monitor = full_at_four),
                        class = "velmo_error")
  expect_match(conditionMessage(error),
               "^Writing the checkpoint failed in generation 4: The checkpoint .* could not be written \\(Problem closing connection:  No space left on device\\)")
  expect_identical(error$run$generations, 4L)
  expect_identical(readRDS(path)$generations, 2L)
  expect_identical(dir_files(dir), "run.rds")
})

test_that("a checkpoint path that cannot work is refused before generation 0", {
  dir <- withr::local_tempdir()
  cases <- list(
    list(dir, sprintf("`checkpoint` must be the path of a file, but \"%s\" is a directory.",
                      normalizePath(dir)))
  )
  # Creating a file in /proc fails for root too, like a read-only mount.
  if (dir.exists("/proc/self")) {
    cases <- c(cases, list(list("/proc/run.rds",
      "`checkpoint` cannot be written: no file can be created in \"/proc\"")))
  }
  # A directory where no file can be created, for root too: the probe's
  # file is made to land in a directory that is gone, as on a read-only
  # mount every create fails.
  locked <- file.path(dir, "locked")
  dir.create(locked)
  temporary <- get("checkpoint_temporary", envir = asNamespace("Velmo"))
  withr::defer(assignInNamespace("checkpoint_temporary", temporary, "Velmo"))
  assignInNamespace("checkpoint_temporary", function(path) {
    if (startsWith(path, normalizePath(locked))) file.path(locked, "gone", "probe") else temporary(path)
  }, "Velmo")
  cases <- c(cases, list(list(file.path(locked, "run.rds"), sprintf(
    "`checkpoint` cannot be written: no file can be created in \"%s\"",
    normalizePath(locked)))))
  for (case in cases) {
    set.seed(1)
    before <- .Random.seed
    monitored <- FALSE
    error <- expect_error(
      velmo(run_fixture, 8, 4, checkpoint = case[[1]], progress = FALSE,
            monitor = function(state) monitored <<- TRUE),
      class = "velmo_error"
    )
    expect_true(startsWith(conditionMessage(error), case[[2]]), label = conditionMessage(error))
    expect_false(monitored)
    expect_identical(.Random.seed, before)
  }
})

test_that("a relative checkpoint path stays where it was when the run started", {
  dir <- withr::local_tempdir()
  elsewhere <- withr::local_tempdir()
  withr::local_dir(dir)
  move <- function(state) if (state$generation == 1) setwd(elsewhere)
  withr::defer(setwd(dir))
  fit <- checkpoint_run("run.rds", monitor = move)
  expect_identical(readRDS(file.path(dir, "run.rds")), fit)
  expect_identical(dir_files(elsewhere), character(0))
})

test_that("a checkpoint held by a live run is refused; a dead run's lock and temporary files are cleared", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "run.rds")
  lock <- paste0(path, ".lock")
  host <- host_tag()
  # Process 1 never ends; a pid beyond any the system hands out has ended.
  writeLines(paste(1L, host), lock)
  error <- expect_error(checkpoint_run(path), class = "velmo_checkpoint_error")
  expect_match(conditionMessage(error), "is in use by another run (process 1 on host", fixed = TRUE)
  expect_false(file.exists(path))

  dead <- .Machine$integer.max - 1L
  writeLines(paste(dead, host), lock)
  stale <- file.path(dir, c(
    sprintf(".run.rds.%d@%s.file1a2b.tmp", dead, host),
    ".run.rds-4f3e2d1c"
  ))
  live <- file.path(dir, sprintf(".run.rds.1@%s.file9f8e.tmp", host))
  other <- file.path(dir, ".other.rds-4f3e2d1c")
  file.create(c(stale, live, other))
  Sys.setFileTime(c(stale[2], other), Sys.time() - 3600)
  fit <- checkpoint_run(path)
  expect_identical(readRDS(path), fit)
  expect_identical(dir_files(dir), sort(basename(c(path, live, other))))

  # A run nested in another's monitor is refused the same checkpoint, in
  # the same process.
  nested <- function(state) {
    if (state$generation == 1) {
      velmo(run_fixture, 4, 1, checkpoint = path, progress = FALSE)
    }
  }
  error <- expect_error(checkpoint_run(path, monitor = nested), class = "velmo_error")
  expect_match(conditionMessage(error), sprintf("is in use by another run (process %d",
                                                Sys.getpid()), fixed = TRUE)
  expect_false(file.exists(lock))
})

test_that("a lock knows its process: a reused PID or another boot is a dead run's", {
  skip_if_not(!is.na(process_start(1L)) && !is.na(boot_id()), "no process table")
  dir <- withr::local_tempdir()
  path <- file.path(dir, "run.rds")
  lock <- paste0(path, ".lock")
  host <- host_tag()
  # Process 1 is alive, but it is not the process that wrote these locks.
  cases <- list(
    list(paste(1L, host, "1", boot_id()), "taken"),
    list(paste(1L, host, process_start(1L), "00000000-0000-0000-0000-000000000000"), "taken"),
    list(paste(1L, host, process_start(1L), boot_id()), "refused"),
    list(paste(1L, host), "refused")
  )
  for (case in cases) {
    writeLines(case[[1]], lock)
    outcome <- tryCatch({
      checkpoint_run(path, generations = 2)
      "taken"
    }, velmo_error_checkpoint = function(e) "refused")
    expect_identical(outcome, case[[2]], label = case[[1]])
    expect_identical(file.exists(lock), case[[2]] == "refused")
  }
  # The lock a run writes holds its start time and boot.
  unlink(lock)
  seen <- NULL
  checkpoint_run(path, generations = 2, monitor = function(state) {
    if (state$generation == 1) seen <<- read_lock(lock)
  })
  expect_identical(seen, list(pid = Sys.getpid(), host = host,
                              start = process_start(Sys.getpid()), boot = boot_id()))
})

test_that("another host's lock is refused, and taken over when the user says so", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "run.rds")
  lock <- paste0(path, ".lock")
  writeLines("4242 elsewhere-host 99 -", lock)
  error <- expect_error(checkpoint_run(path), class = "velmo_checkpoint_error")
  expect_match(conditionMessage(error), "velmo.take_over_lock", fixed = TRUE)
  expect_snapshot(error = TRUE, transform = function(x) gsub(normalizePath(dir), "<dir>", x, fixed = TRUE),
                  checkpoint_run(path))
  for (take in list(TRUE, normalizePath(path, mustWork = FALSE))) {
    writeLines("4242 elsewhere-host 99 -", lock)
    withr::with_options(list(velmo.take_over_lock = take), {
      fit <- checkpoint_run(path)
    })
    expect_identical(readRDS(path), fit)
    expect_false(file.exists(lock))
  }
  withr::local_options(velmo.take_over_lock = file.path(dir, "other.rds"))
  writeLines("4242 elsewhere-host 99 -", lock)
  expect_error(checkpoint_run(path), class = "velmo_checkpoint_error")
})

test_that("long checkpoint names and symbolic links work", {
  dir <- withr::local_tempdir()
  for (n in c(200L, 224L, 240L, 251L, 255L)) {
    name <- paste0(strrep("r", n - 4L), ".rds")
    path <- file.path(dir, name)
    fit <- checkpoint_run(path, generations = 2)
    expect_identical(readRDS(path), fit, label = n)
    expect_identical(dir_files(dir), name)
    unlink(path)
  }
  # Two long names that start alike have locks of their own.
  long <- file.path(dir, paste0(strrep("s", 252L), c("a", "b")))
  expect_false(identical(lock_path(long[1]), lock_path(long[2])))

  skip_on_os("windows")
  target <- file.path(dir, "kept", "run.rds")
  dir.create(dirname(target))
  link <- file.path(dir, "link.rds")
  # A link to a file not yet written, then to the checkpoint it holds.
  file.symlink(target, link)
  for (generations in c(2, 4)) {
    fit <- checkpoint_run(link, generations = generations)
    expect_identical(Sys.readlink(link), target)
    expect_identical(readRDS(target), fit)
  }
  expect_identical(dir_files(dir), c("kept", "link.rds"))
  expect_identical(dir_files(dirname(target)), "run.rds")
  # A relative link, through a link to it.
  relative <- file.path(dir, "relative.rds")
  file.symlink(file.path("kept", "run.rds"), relative)
  chained <- file.path(dir, "chained.rds")
  file.symlink(relative, chained)
  fit <- checkpoint_run(chained, generations = 2)
  expect_identical(readRDS(target), fit)
  expect_identical(Sys.readlink(relative), file.path("kept", "run.rds"))
})

# Runs in a child: a run whose last checkpoint write is interrupted by a
# SIGINT sent while it writes, and what it returned.
interrupted_last_write <- function(path, reference) {
  library(Velmo)
  ns <- asNamespace("Velmo")
  save <- get("save_run", envir = ns)
  writes <- 0
  utils::assignInNamespace("save_run", function(run, file) {
    writes <<- writes + 1
    if (identical(run$stopped, "generations")) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      # Busy, as a long write is: Sys.sleep() would take the interrupt at
      # once, held back or not.
      start <- proc.time()[[3]]
      while (proc.time()[[3]] - start < 0.2) NULL
    }
    save(run, file)
  }, "Velmo")
  set.seed(3)
  fit <- tryCatch(
    velmo(reference, 8, 5, checkpoint = path, checkpoint_every = 100, progress = FALSE),
    interrupt = function(e) "escaped"
  )
  list(fit = fit, saved = if (file.exists(path)) readRDS(path), writes = writes)
}

test_that("Ctrl-C during the last checkpoint write still returns the run", {
  skip_child_processes()
  path <- file.path(withr::local_tempdir(), "run.rds")
  result <- callr::r(interrupted_last_write, args = list(path, run_fixture),
                     libpath = .libPaths())
  expect_s3_class(result$fit, "velmo")
  expect_identical(result$fit$generations, 5L)
  expect_identical(result$saved, result$fit)
  expect_identical(result$writes, 1)
})

test_that("a full file system leaves the previous checkpoint whole", {
  skip_child_processes(callr = FALSE)
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not(identical(unname(Sys.info()[["effective_user"]]), "root"), "needs root to mount")
  dir <- withr::local_tempdir()
  mounted <- suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", "size=256k", "tmpfs",
                                                 shQuote(dir)), stdout = FALSE, stderr = FALSE))
  skip_if_not(identical(mounted, 0L), "cannot mount a tmpfs here")
  withr::defer(system2("umount", shQuote(dir)))
  path <- file.path(dir, "run.rds")
  reference <- withr::with_seed(1, matrix(rnorm(20 * 100), 20))
  set.seed(1)
  first <- velmo(reference, 30, 2, checkpoint = path, progress = FALSE)
  pages <- ceiling(file.size(path) / 4096)
  # Room for the lock file, not for another checkpoint.
  writeBin(raw((64 - pages - 2) * 4096), file.path(dir, "filler"))
  set.seed(2)
  error <- expect_error(
    velmo(reference, 30, 4, checkpoint = path, checkpoint_every = 2, progress = FALSE),
    class = "velmo_error"
  )
  expect_match(conditionMessage(error), "^Writing the checkpoint failed in generation 2: ")
  expect_identical(error$run$generations, 2L)
  expect_identical(readRDS(path), first)
  expect_identical(dir_files(dir), c("filler", "run.rds"))
})

test_that("a checkpoint path that cannot be used is refused before the run", {
  missing_dir <- file.path(tempdir(), "no-such-directory")
  expect_snapshot(error = TRUE, transform = function(x) {
    gsub(missing_dir, "<missing directory>", x, fixed = TRUE)
  }, {
    velmo_called_with(checkpoint = NA_character_)
    velmo_called_with(checkpoint = file.path(missing_dir, "run.rds"))
  })
  # A link into a directory that does not exist is refused in its terms.
  skip_on_os("windows")
  link <- file.path(withr::local_tempdir(), "link.rds")
  file.symlink(file.path(missing_dir, "run.rds"), link)
  error <- expect_error(velmo_called_with(checkpoint = link),
                        class = "velmo_error_argument")
  expect_match(conditionMessage(error), sprintf("\"%s\" does not exist", missing_dir),
               fixed = TRUE)
})

# Checkpoints written as a run goes, and left by a process killed at any
# moment.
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
