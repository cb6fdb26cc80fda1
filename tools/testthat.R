# Runs the whole testthat suite against the installed package and ends with
# the line "N passed, M failed".
library(testthat)
results <- test_dir(
  "tests/testthat",
  package = "Velmo",
  load_package = "installed",
  stop_on_failure = FALSE,
  reporter = ProgressReporter$new(show_praise = FALSE)
)
counts <- as.data.frame(results)
passed <- sum(counts$passed)
failed <- sum(counts$failed) + sum(counts$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(save = "no", status = if (failed > 0) 1 else 0)
