# Ctrl-C at random instants, in full: TRIALS runs (200 by default), half on
# a tiny problem where the driver's bookkeeping takes most of a generation,
# half on a small one, each stopped by one SIGINT sent after a random delay
# of up to 0.25 s. Every run returned, and every checkpoint left, must be
# consistent (one history row per generation, the best generation within
# them) and resume to exactly the uninterrupted run; no interrupt may
# escape velmo() once a first population was scored, and no temporary file
# may be left. The trials run in 4 child processes side by side (or
# VELMO_JOBS), with the installed Velmo (or the one in R_LIBS). From the
# package root:
#   Rscript tools/interrupt_trials.R [TRIALS]
args <- commandArgs(trailingOnly = TRUE)
trials <- if (length(args) > 0) as.integer(args[1]) else 200L
source(file.path("tests", "testthat", "helper-trials.R"))

set.seed(20261221)
shapes <- rep_len(c("tiny", "small"), trials)
delays <- runif(trials, 0, 0.25)
children <- as.integer(Sys.getenv("VELMO_JOBS", "4"))
started <- proc.time()[["elapsed"]]
batch <- split(seq_len(trials), rep_len(seq_len(children), trials))
found <- parallel::mclapply(batch, function(k) {
  run_interrupt_trials(shapes[k], delays[k])
}, mc.cores = children)
found <- unlist(found, recursive = FALSE)
tally <- tally_trials(found)

counts <- do.call(rbind, lapply(split(tally, tally$shape), function(t) {
  data.frame(
    shape = t$shape[1],
    trials = nrow(t),
    returned = sum(!t$escaped_before_first & !t$escaped_later),
    consistent_and_resumed = sum(t$returned_ok),
    checkpoints_ok = sum(t$checkpoint_ok),
    before_first_population = sum(t$escaped_before_first),
    escaped_later = sum(t$escaped_later),
    left_temporary_files = sum(t$leftovers),
    median_generations = stats::median(t$generations, na.rm = TRUE)
  )
}))
rownames(counts) <- NULL
print(counts)
bad <- sum(tally$escaped_later) + sum(!tally$checkpoint_ok) + sum(tally$leftovers) +
  sum(!tally$returned_ok & !tally$escaped_before_first)
cat(sprintf("%d trials, %d with a fault, %.0f s on %d processes\n", nrow(tally), bad,
            proc.time()[["elapsed"]] - started, children))
quit(status = if (bad == 0) 0 else 1)
