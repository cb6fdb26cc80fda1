# Runs the testthat suite against the installed package and ends with the
# line "N passed, M failed" (failures and errors both count as failed).
#   Rscript tools/testthat.R              the whole suite
#   Rscript tools/testthat.R FILTER       the files test-NAME.R whose NAME
#                                         matches the regular expression
#   Rscript tools/testthat.R --queue DIR  one of several processes sharing
#                                         the suite (velmo_test_workers in
#                                         tools/common.sh starts them and
#                                         makes the queue): test files are
#                                         taken one at a time from DIR until
#                                         none is left
# The first line says which installation is tested (R_LIBS picks it).
#
# A queue's DIR/todo holds one empty file per test file, named ORDER-NAME; a
# worker claims one by moving it to DIR/taken, which only one worker can do.
# The seconds each file took go to DIR/times/PID, one "NAME SECONDS" a line,
# so that a later run can start the longest first.
library(testthat)
args <- commandArgs(trailingOnly = TRUE)
queue <- if (length(args) == 2 && args[[1]] == "--queue") args[[2]]
if (length(args) > 1 && is.null(queue)) {
  stop("usage: Rscript tools/testthat.R [FILTER | --queue DIR]")
}
filter <- if (is.null(queue) && length(args)) args[[1]]
where <- tryCatch(dirname(find.package("Velmo")), error = function(e) "no library: not installed")
cat("Testing the Velmo in", where, "\n")
# Every failure counts: the run must not stop early and under-report them.
options(testthat.progress.max_fails = Inf)

# Under a memory checker (VELMO_CHECKER set) the suite runs on a copy of the
# tests. testthat deletes the snapshots of a test file that it saw record
# none, and a file that skips itself under a checker records none: run in
# place, a checker's run would cost the checkout its snapshots, and the
# check that comes after would write them anew instead of comparing.
tests <- "tests/testthat"
if (nzchar(Sys.getenv("VELMO_CHECKER"))) {
  copy <- tempfile("velmo-tests-")
  dir.create(copy)
  file.copy(tests, copy, recursive = TRUE)
  tests <- file.path(copy, "testthat")
}

# Without a terminal (CI logs) one line per file, no spinner updates. A
# worker shows one header for all the files it runs and one summary at the
# end, rather than one of each per file.
WorkerReporter <- R6::R6Class("WorkerReporter",
  inherit = ProgressReporter,
  public = list(
    started = FALSE,
    start_reporter = function(context) {
      if (!self$started) {
        self$started <- TRUE
        super$start_reporter(context)
      }
    },
    end_reporter = function() invisible(),
    finish = function() super$end_reporter()
  )
)
reporter <- (if (is.null(queue)) ProgressReporter else WorkerReporter)$new(
  show_praise = FALSE,
  update_interval = if (isatty(stdout())) 0.1 else Inf
)

# Passed and failed expectations of the files matching `filter`.
run_files <- function(filter, what) {
  results <- tryCatch(
    test_dir(
      tests,
      filter = filter,
      package = "Velmo",
      load_package = "installed",
      stop_on_failure = FALSE,
      reporter = reporter
    ),
    error = function(e) {
      message(what, " could not run: ", conditionMessage(e))
      NULL
    }
  )
  if (is.null(results)) return(c(passed = 0L, failed = 1L))
  counts <- as.data.frame(results)
  c(passed = sum(counts$passed), failed = sum(counts$failed) + sum(counts$error))
}

claim <- function() {
  for (entry in sort(list.files(file.path(queue, "todo")))) {
    if (suppressWarnings(file.rename(file.path(queue, "todo", entry),
                                     file.path(queue, "taken", entry)))) {
      return(sub("^[0-9]+-", "", entry))
    }
  }
  NULL
}

if (is.null(queue)) {
  counts <- run_files(filter, "The test suite")
} else {
  times_file <- file.path(queue, "times", Sys.getpid())
  counts <- c(passed = 0L, failed = 0L)
  while (!is.null(name <- claim())) {
    started <- proc.time()[["elapsed"]]
    counts <- counts + run_files(paste0("^", name, "$"), paste0("test-", name, ".R"))
    cat(name, round(proc.time()[["elapsed"]] - started, 1), "\n",
        file = times_file, append = TRUE)
    # What a file left behind is collected before the next starts, finalizers
    # included (their objects go only at the collection after), so that tests
    # measuring memory see none of it, as in a run of the files in turn.
    invisible(gc(full = TRUE))
    invisible(gc(full = TRUE))
  }
  invisible(reporter$finish())
}
cat(sprintf("%d passed, %d failed\n", counts[["passed"]], counts[["failed"]]))
quit(save = "no", status = if (counts[["failed"]] > 0) 1 else 0)
