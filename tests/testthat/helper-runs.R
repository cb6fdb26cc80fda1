# A small reference for whole runs: 6 named genes x 8 samples.
run_fixture <- withr::with_seed(101, matrix(
  round(rnorm(48, sd = 3), 2), nrow = 6,
  dimnames = list(paste0("gene", 1:6), paste0("s", 1:8))
))

# The parts of a run that a resumed run must reproduce exactly.
run_outcome <- function(fit) {
  fit[c("best", "best_fitness", "best_generation", "history", "population",
        "fitness", "generations", "seed_end")]
}
