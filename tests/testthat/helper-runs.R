# Small references for whole runs: 6 named genes x 8 samples, and 5 named
# genes x 4 samples with values written out.
run_fixture <- withr::with_seed(101, matrix(
  round(rnorm(48, sd = 3), 2), nrow = 6,
  dimnames = list(paste0("gene", 1:6), paste0("s", 1:8))
))
run_reference <- matrix(
  c(2.1, 3.5, 1.0, 4.2, 5.9, 2.2, 3.3, 0.7, 6.1, 2.8,
    1.9, 4.4, 3.1, 0.2, 5.5, 2.6, 3.9, 1.4, 4.8, 0.9),
  nrow = 5, dimnames = list(paste0("gene", 1:5), paste0("s", 1:4))
)
# The built-in squared error against run_fixture, as a user's fitness.
squared_error <- function(population) evaluate_fitness(run_fixture, population)

# The parts of a run that a resumed run must reproduce exactly.
run_outcome <- function(fit) {
  fit[c("best", "best_fitness", "best_generation", "history", "population",
        "fitness", "generations", "seed_end")]
}

# A small run for print(), summary() and plot(). The reference data's name
# shows in the calls printed in _snaps/print.md.
shown_reference <- run_reference

shown_fit <- function(...) {
  set.seed(21)
  velmo(shown_reference, population_size = 8, num_parents = 3,
        progress = FALSE, ...)
}

# A run with fields that the methods read beyond those of 0.1.0's results,
# as velmo() records them from 0.2.0 on.
with_fields <- function(fit, ..., settings = list()) {
  fit <- utils::modifyList(fit, list(...))
  fit$settings <- utils::modifyList(fit$settings, settings)
  fit
}

# velmo() on run_reference with a few small defaults, and the arguments
# given here in their place: for the snapshots of velmo()'s errors.
velmo_called_with <- function(...) {
  args <- list(reference_data = run_reference, population_size = 10,
               generations = 2, progress = FALSE)
  changes <- list(...)
  args[names(changes)] <- changes
  do.call(velmo, args)
}
