# Re-records the golden runs of the search (tests/testthat/helper-golden.R)
# into tests/testthat/fixtures/golden_runs.csv with the installed Velmo (or
# the one in R_LIBS). Run it from the package root after changing a rule of
# the search on purpose, review `git diff` of the file (which runs changed,
# from which generation on), and commit it with the change:
#   R_LIBS=LIB Rscript tools/record_golden.R
library(Velmo)
# The runs use the package's example data and withr, as the tests do.
all_expression <- Velmo::all_expression
source(file.path("tests", "testthat", "helper-golden.R"))
path <- file.path("tests", "testthat", "fixtures", "golden_runs.csv")
rows <- record_golden_runs(path)
cat("Recorded", nrow(rows), "generations of", length(unique(rows$run)),
    "golden runs in", path, "\n")
