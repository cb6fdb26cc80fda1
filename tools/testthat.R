# Runs the whole testthat suite against the installed package and ends with
# the line "N passed, M failed" (failures and errors both count as failed).
library(testthat)
# Every failure counts: the run must not stop early and under-report them.
options(testthat.progress.max_fails = Inf)
results <- tryCatch(
  test_dir(
    "tests/testthat",
    package = "Velmo",
    load_package = "installed",
    stop_on_failure = FALSE,
    # Without a terminal (CI logs) one line per file, no spinner updates.
    reporter = ProgressReporter$new(
      show_praise = FALSE,
      update_interval = if (isatty(stdout())) 0.1 else Inf
    )
  ),
  error = function(e) {
    message("The test suite could not run: ", conditionMessage(e))
    NULL
  }
)
if (is.null(results)) {
  passed <- 0L
  failed <- 1L
} else {
  counts <- as.data.frame(results)
  passed <- sum(counts$passed)
  failed <- sum(counts$failed) + sum(counts$error)
}
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(save = "no", status = if (failed > 0) 1 else 0)
