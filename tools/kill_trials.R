# kill -9 at random instants: TRIALS runs (150 by default), each a child
# process running a checkpointed run that only SIGKILL ends, killed after a
# random delay. After each kill, the checkpoint left (if the run got as far
# as its first one) must read back whole, be a consistent run, and resume,
# on the same path, to exactly the uninterrupted run; that resume must take
# over the dead run's lock and clear its temporary files, so that nothing
# but the checkpoint is left. A third of the trials are on a large shape
# (2000 x 500 populations, checkpoints of about 8 MB), where a kill often
# lands inside a write. The trials run in JOBS parent processes side by side
# (2 by default, or VELMO_JOBS), each starting its children one at a time,
# with the installed Velmo (or the one in R_LIBS). From the package root:
#   Rscript tools/kill_trials.R [TRIALS]
args <- commandArgs(trailingOnly = TRUE)
trials <- if (length(args) > 0) as.integer(args[1]) else 150L
jobs <- as.integer(Sys.getenv("VELMO_JOBS", "2"))

shapes <- list(
  tiny = list(reference = matrix(c(1.5, -2, 0.25, 3, 2, -1, 0.5, 4, 1, -3, 0, 2),
                                 nrow = 4), size = 6L, every = 5L, delay = 1.5),
  small = list(reference = matrix(sin(seq_len(40 * 24)) * 3, nrow = 40), size = 30L,
               every = 3L, delay = 2),
  large = list(reference = matrix(cos(seq_len(500 * 16)) * 2, nrow = 500), size = 2000L,
               every = 1L, delay = 4)
)
fields <- c("best", "best_fitness", "best_generation", "history", "population",
            "fitness", "generations", "seed_end")

# Runs in the child until it is killed.
run_until_killed <- function(shape, path, seed) {
  library(Velmo)
  set.seed(seed)
  velmo(shape$reference, shape$size, 1e7, checkpoint = path,
        checkpoint_every = shape$every, progress = FALSE)
}

one_trial <- function(k, shape_name, delay, seed) {
  shape <- shapes[[shape_name]]
  dir <- tempfile("kill-trial-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  path <- file.path(dir, "run.rds")
  child <- callr::r_bg(run_until_killed, args = list(shape, path, seed),
                       libpath = .libPaths())
  Sys.sleep(delay)
  alive <- child$is_alive()
  child$kill()
  child$wait(10000)
  left <- list.files(dir, all.files = TRUE, no.. = TRUE)
  found <- list(trial = k, shape = shape_name, alive = alive,
                checkpoint = file.exists(path), readable = NA, consistent = NA,
                resumed = NA, generations = NA_integer_, leftovers = NA,
                lock_left = any(grepl("[.]lock$", left)),
                temporaries_left = any(grepl("[.]tmp$", left)))
  if (!found$checkpoint) return(found)
  saved <- tryCatch(readRDS(path), error = function(e) NULL)
  found$readable <- inherits(saved, "velmo")
  if (!found$readable) return(found)
  g <- saved$generations
  found$generations <- g
  found$consistent <- nrow(saved$history) == g + 1L &&
    identical(as.integer(saved$history$generation), 0:g) &&
    saved$best_generation <= g &&
    identical(saved$history$best_so_far[g + 1L], saved$best_fitness)
  found$resumed <- tryCatch({
    set.seed(seed)
    whole <- velmo(shape$reference, shape$size, g + 2L, progress = FALSE)
    more <- velmo(shape$reference, resume = saved, generations = 2,
                  checkpoint = path, checkpoint_every = 100, progress = FALSE)
    identical(more[fields], whole[fields]) &&
      identical(readRDS(path)[fields], whole[fields])
  }, error = function(e) {
    message(sprintf("trial %d: %s", k, conditionMessage(e)))
    FALSE
  })
  found$leftovers <- !identical(list.files(dir, all.files = TRUE, no.. = TRUE), "run.rds")
  found
}

library(Velmo)
set.seed(20270102)
kinds <- rep_len(c("tiny", "small", "large"), trials)
delays <- vapply(kinds, function(s) runif(1, 0.6, shapes[[s]]$delay), double(1))
seeds <- sample.int(1e6, trials)
started <- proc.time()[["elapsed"]]
batch <- split(seq_len(trials), rep_len(seq_len(jobs), trials))
found <- parallel::mclapply(batch, function(ks) {
  lapply(ks, function(k) one_trial(k, kinds[k], delays[k], seeds[k]))
}, mc.cores = jobs)
found <- do.call(rbind, lapply(unlist(found, recursive = FALSE), as.data.frame))
seconds <- proc.time()[["elapsed"]] - started

counts <- do.call(rbind, lapply(split(found, found$shape), function(t) {
  written <- t[t$checkpoint, ]
  data.frame(
    shape = t$shape[1],
    trials = nrow(t),
    killed_running = sum(t$alive),
    with_checkpoint = nrow(written),
    readable = sum(written$readable %in% TRUE),
    consistent = sum(written$consistent %in% TRUE),
    resumed_identical = sum(written$resumed %in% TRUE),
    lock_left_by_kill = sum(t$lock_left),
    temporary_left_by_kill = sum(t$temporaries_left),
    leftovers_after_resume = sum(written$leftovers %in% TRUE),
    median_generations = stats::median(written$generations, na.rm = TRUE)
  )
}))
rownames(counts) <- NULL
print(counts)
written <- found[found$checkpoint, ]
bad <- sum(!found$alive) + sum(!(written$readable %in% TRUE)) +
  sum(!(written$consistent %in% TRUE)) + sum(!(written$resumed %in% TRUE)) +
  sum(written$leftovers %in% TRUE)
cat(sprintf("%d trials (%d killed while running, %d with a checkpoint), %d with a fault, %.0f s on %d processes\n",
            nrow(found), sum(found$alive), nrow(written), bad, seconds, jobs))
quit(status = if (bad == 0) 0 else 1)
