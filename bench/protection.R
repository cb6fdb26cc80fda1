# What keeping a run whole costs the driver, against the time of one
# generation at the example data's shape (500 genes x 128 samples, 100
# individuals): per generation, the interrupt guard around each commit and
# the generator check; per run, the fingerprints of the reference data (and
# of a fitness function), the lock file and the checksum of the result; per
# checkpoint, the checksum and the read-back of the written file; per
# generation on a cluster, the check that the fitness function's variables
# have not changed. Every figure is the fastest run of many, the runs of
# all contenders interleaved one by one, measured in this one process. Run
# from the package root:
#   Rscript bench/protection.R
suppressPackageStartupMessages({
  library(bench)
  library(Velmo)
})
source(file.path("bench", "report.R"))
internal <- velmo_internal

reference <- all_expression
set.seed(1)
generations <- 100
fit <- velmo(reference, generations = generations, progress = FALSE)
dir <- tempfile("protection-")
dir.create(dir)
path <- file.path(dir, "run.rds")

# A fitness of one's own with a few global variables, as a cluster run
# would watch it.
weights <- rnorm(nrow(reference))
centre <- rowMeans(reference)
own <- function(population) drop(((population - rep(centre, each = nrow(population)))^2) %*% weights)
environment(own) <- globalenv()
watch <- internal("watch_cluster_fitness")(own)
prepared <- list()

run_fingerprint <- internal("run_fingerprint")
state_checksum <- internal("state_checksum")
claim_checkpoint <- internal("claim_checkpoint")
release_checkpoint <- internal("release_checkpoint")
write_checkpoint <- internal("write_checkpoint")
settle_generator <- internal("settle_generator")
plain_write <- function(run, file) {
  # The write as it was: saveRDS() to a temporary file and a rename.
  temporary <- tempfile(tmpdir = dir)
  saveRDS(run, temporary, compress = FALSE)
  file.rename(temporary, file)
}

exprs <- list(
  generation = quote(velmo(reference, resume = fit, generations = 10, progress = FALSE)),
  guard = quote(suspendInterrupts(settle_generator())),
  fingerprint = quote(run_fingerprint(reference, NULL)),
  fingerprint_own = quote(run_fingerprint(reference, own)),
  lock = quote(release_checkpoint(claim_checkpoint(path))),
  checksum = quote(state_checksum(fit)),
  write_checked = quote(write_checkpoint(fit, path)),
  write_plain = quote(plain_write(fit, path)),
  cluster_watch = quote(watch(prepared, TRUE))
)
iterations <- c(generation = 3, guard = 2000, fingerprint = 20, fingerprint_own = 20,
                lock = 50, checksum = 20, write_checked = 20, write_plain = 20,
                cluster_watch = 2000)
best <- best_of(exprs, iterations, rounds = 30)
# A resume of 10 generations also pays for its checks and the fingerprints
# at its start; those are subtracted to leave the generations alone.
per_generation <- (best[["generation"]] - best[["fingerprint"]] - best[["checksum"]]) / 10
checkpoint_every <- 10

once <- sprintf("once a run (over %d generations)", generations)
rows <- data.frame(
  part = c("interrupt guard and generator check",
           "reference fingerprint and result checksum",
           "fitness function fingerprint (your own fitness)",
           "lock file (with a checkpoint)",
           "checksum and read-back of a checkpoint",
           "watching the fitness function's variables (cluster)"),
  when = c("every generation", once, once, once,
           sprintf("every checkpoint (every %d generations)", checkpoint_every),
           "every generation"),
  us = c(best[["guard"]],
         best[["fingerprint"]] + best[["checksum"]],
         best[["fingerprint_own"]] - best[["fingerprint"]],
         best[["lock"]],
         best[["checksum"]] + best[["write_checked"]] - best[["write_plain"]],
         best[["cluster_watch"]]) * 1e6,
  stringsAsFactors = FALSE
)
spread <- c(1, generations, generations, generations, checkpoint_every, 1)
rows$per_generation_us <- rows$us / spread
rows$of_a_generation <- format_percent(rows$per_generation_us / 1e6 / per_generation, 3)
default_total <- sum(rows$per_generation_us[1:2])
long_total <- rows$us[1] + rows$us[2] / 1000
rows$us <- format_number(rows$us)
rows$per_generation_us <- format_number(rows$per_generation_us)
print(rows)
cat("one generation:", format_ms(per_generation), "ms\n")
unlink(dir, recursive = TRUE)

write_section("protection", c(
  "## The cost of keeping runs whole",
  "",
  "`Rscript bench/protection.R`: what the driver spends to keep a run whole,",
  "against one generation at the example data's shape (500 genes x 128",
  sprintf("samples, 100 individuals: %s ms, from a resume of 10 generations less its", format_ms(per_generation)),
  "start-up). The guard holds back interrupts while a generation is recorded;",
  "the fingerprints and checksum tie a run to its data, function and state;",
  "the checked write reads a checkpoint back before it replaces the last one",
  "(against `saveRDS()` and a rename); a cluster run watches the fitness",
  "function's variables before each generation. Each part is its fastest run",
  "of many, all interleaved one by one in one process. The write of a",
  sprintf("checkpoint itself (`saveRDS()` and a rename) takes %s ms, the checked write %s ms.",
          format_ms(best[["write_plain"]]), format_ms(best[["write_checked"]])),
  "",
  markdown_table(rows),
  "",
  sprintf(paste0("A default run (no checkpoint, the built-in fitness, %d generations) ",
                 "pays %s of a generation per generation, the run of the quick start ",
                 "(1,000 generations) %s. What is paid once a run, digests of the ",
                 "reference data and of the result, reads all the data once, as ",
                 "they are streamed to the digest, with no copy and no file."), generations,
          format_percent(default_total / 1e6 / per_generation, 3),
          format_percent(long_total / 1e6 / per_generation, 3)),
  "",
  machine_line()
))
