# Golden runs: whole runs under a fixed seed whose history pins the search's
# rules by their behaviour. Each run leans on a different part of the search
# (the success rule along principal axes, the rule for many genes, the box's
# reflection, the stall and settling restarts, the built-in fitness and its
# pooled units), and its columns `step`, `restart`, `evaluations` and `best`
# are kept in fixtures/golden_runs.csv at full precision. A rule changed by
# mistake changes some run's course and fails its test by name; a rule
# changed on purpose is re-recorded, after reviewing the difference, with
#   R_LIBS=LIB Rscript tools/record_golden.R
# (the installed Velmo in LIB) and the new file committed with the change.
#
# The objectives add column by column in plain double arithmetic, not with
# rowSums(), whose extended-precision sums could round differently from one
# build of R to another.
golden_sphere <- function(x) {
  s <- 0
  for (j in seq_len(ncol(x))) s <- s + (x[, j] - 0.3)^2
  s
}

golden_rastrigin <- function(x) {
  s <- 10 * ncol(x)
  for (j in seq_len(ncol(x))) s <- s + x[, j]^2 - 10 * cos(2 * pi * x[, j])
  s
}

golden_runs <- list(
  # Three genes: steps along the parents' principal axes, sigma set by the
  # success rule against the better parent; no restart.
  few_genes = function() withr::with_seed(1, velmo(
    fitness = golden_sphere, lower = -5, upper = 5, length = 3,
    population_size = 20, generations = 40, restarts = FALSE,
    progress = FALSE)),
  # 70 genes, past the principal axes: the step factor's rule.
  many_genes = function() withr::with_seed(2, velmo(
    fitness = golden_sphere, lower = -5, upper = 5, length = 70,
    population_size = 30, generations = 40, progress = FALSE)),
  # A box of unequal widths, narrow enough that steps leave it and are
  # folded back.
  box = function() withr::with_seed(3, velmo(
    fitness = golden_rastrigin, lower = c(-5.12, -1, 0),
    upper = c(5.12, 2, 4), population_size = 20, generations = 40,
    progress = FALSE)),
  # A search caught in Rastrigin's local minima: restarts once its best has
  # stalled, in the small regime and then the large one.
  stalled_restart = function() withr::with_seed(4, velmo(
    fitness = golden_rastrigin, lower = -5.12, upper = 5.12, length = 2,
    population_size = 12, generations = 150, progress = FALSE)),
  # A search that converges to the bottom of a bowl: restarts once its steps
  # or its parents' fitness have nowhere left to go.
  settled_restart = function() withr::with_seed(6, velmo(
    fitness = golden_sphere, lower = -5, upper = 5, length = 2,
    population_size = 8, generations = 220, progress = FALSE)),
  # The built-in squared error on a slice of the example data.
  built_in = function() withr::with_seed(5, velmo(
    all_expression[1:8, 1:6], population_size = 16, generations = 40,
    progress = FALSE))
)

golden_columns <- c("generation", "step", "restart", "evaluations", "best")

golden_history <- function(name) {
  history <- golden_runs[[name]]()$history
  data.frame(run = name, history[golden_columns])
}

golden_path <- function() {
  file.path(testthat::test_path(), "fixtures", "golden_runs.csv")
}

# Seventeen significant digits read back as the same double.
record_golden_runs <- function(path = golden_path()) {
  rows <- do.call(rbind, lapply(names(golden_runs), golden_history))
  for (column in c("step", "best")) {
    rows[[column]] <- ifelse(is.na(rows[[column]]), "NA",
                             sprintf("%.17g", rows[[column]]))
  }
  utils::write.csv(rows, path, row.names = FALSE, quote = FALSE)
  invisible(rows)
}

read_golden_runs <- function(path = golden_path()) {
  utils::read.csv(path, colClasses = c(run = "character", generation = "integer",
                                       step = "double", restart = "integer",
                                       evaluations = "double", best = "double"))
}
