# One of several R processes sharing the test suite (velmo_test_workers in
# tools/common.sh starts them and makes the queue): takes test files one at a
# time from the queue until none is left, runs each as tools/testthat.R
# would, against the installed package, and ends with the line
# "N passed, M failed" for the files it ran.
#   Rscript tools/testthat-worker.R QUEUE
# QUEUE/todo holds one empty file per test file, named ORDER-NAME; a worker
# claims one by moving it to QUEUE/taken, which only one worker can do.
# The seconds each file took go to QUEUE/times/PID, one "NAME SECONDS" a
# line, so that a later run can start the longest first.
library(testthat)
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1) stop("usage: Rscript tools/testthat-worker.R QUEUE")
queue <- args[[1]]
where <- tryCatch(dirname(find.package("Velmo")), error = function(e) "no library: not installed")
cat("Testing the Velmo in", where, "\n")
options(testthat.progress.max_fails = Inf)

# One header for all the files this worker runs and one summary at the end,
# rather than one of each per file.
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
reporter <- WorkerReporter$new(
  show_praise = FALSE,
  update_interval = if (isatty(stdout())) 0.1 else Inf
)

claim <- function() {
  for (entry in sort(list.files(file.path(queue, "todo")))) {
    if (suppressWarnings(file.rename(file.path(queue, "todo", entry),
                                     file.path(queue, "taken", entry)))) {
      return(sub("^[0-9]+-", "", entry))
    }
  }
  NULL
}

times_file <- file.path(queue, "times", Sys.getpid())
passed <- 0L
failed <- 0L
while (!is.null(name <- claim())) {
  started <- proc.time()[["elapsed"]]
  results <- tryCatch(
    test_dir(
      "tests/testthat",
      filter = paste0("^", name, "$"),
      package = "Velmo",
      load_package = "installed",
      stop_on_failure = FALSE,
      reporter = reporter
    ),
    error = function(e) {
      message("test-", name, ".R could not run: ", conditionMessage(e))
      NULL
    }
  )
  if (is.null(results)) {
    failed <- failed + 1L
  } else {
    counts <- as.data.frame(results)
    passed <- passed + sum(counts$passed)
    failed <- failed + sum(counts$failed) + sum(counts$error)
  }
  cat(name, round(proc.time()[["elapsed"]] - started, 1), "\n",
      file = times_file, append = TRUE)
  # What a file left behind is collected before the next starts, finalizers
  # included (their objects go only at the collection after), so that tests
  # measuring memory see none of it, as in a run of the files in turn.
  invisible(gc(full = TRUE))
  invisible(gc(full = TRUE))
}
invisible(reporter$finish())
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(save = "no", status = if (failed > 0) 1 else 0)
