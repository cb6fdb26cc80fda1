# Runs the testthat suite against the installed package and ends with the
# line "N passed, M failed" (failures and errors both count as failed).
#   Rscript tools/testthat.R            the whole suite
#   Rscript tools/testthat.R FILTER     the files test-NAME.R whose NAME
#                                       matches the regular expression
# The first line says which installation is tested (R_LIBS picks it).
library(testthat)
args <- commandArgs(trailingOnly = TRUE)
filter <- if (length(args)) args[[1]] else NULL
where <- tryCatch(dirname(find.package("Velmo")), error = function(e) "no library: not installed")
cat("Testing the Velmo in", where, "\n")
# Every failure counts: the run must not stop early and under-report them.
options(testthat.progress.max_fails = Inf)
results <- tryCatch(
  test_dir(
    "tests/testthat",
    filter = filter,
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
