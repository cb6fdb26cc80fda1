# Fitness over local PSOCK workers against the calling session alone:
# evaluate_fitness() and a 20-generation velmo() run at P = 400, G = 12625,
# S = 128, the bytes that travel per generation, how the speed-up changes
# with the population size, the number of samples and the number of workers,
# and where shipping stops paying. Every cluster result is checked to be
# identical to the serial one before it is timed. Run from the package root
# after installing:
#   Rscript bench/cluster.R
suppressPackageStartupMessages({
  library(Velmo)
  library(parallel)
})
source(file.path("bench", "report.R"))

serial_fitness <- function(reference_data, population) {
  .Call("_Velmo_evaluate_fitness_cpp", reference_data, population)
}

start_workers <- function(n) {
  cl <- makePSOCKcluster(n)
  clusterCall(cl, .libPaths, .libPaths())
  cl
}

# Rounds interleave the contenders so that load from other processes hits all
# of them alike; each contender's time is its best round.
time_all <- function(exprs, rounds, iterations = 1) {
  env <- parent.frame()
  times <- matrix(NA_real_, rounds, length(exprs), dimnames = list(NULL, names(exprs)))
  for (r in seq_len(rounds)) {
    for (name in names(exprs)) {
      times[r, name] <- system.time(
        for (i in seq_len(iterations)) eval(exprs[[name]], env)
      )[["elapsed"]] / iterations
    }
  }
  apply(times, 2, min)
}

ship_everything <- function() {
  options(velmo.cluster_min_work = 0, velmo.cluster_min_samples = 0)
}
default_threshold <- function() {
  options(velmo.cluster_min_work = NULL, velmo.cluster_min_samples = NULL)
}

load_line <- function() {
  sprintf("Load average when the run started: %s (other jobs were running).",
          paste(readLines("/proc/loadavg", warn = FALSE), collapse = " "))
}

milliseconds <- function(x) sprintf("%.0f", x * 1000)
ratio <- function(x) sprintf("%.2fx", x)
mib <- function(x) sprintf("%.2f MiB", x / 2^20)

set.seed(20240607)
G <- 12625L
S <- 128L
P <- 400L
reference <- matrix(rnorm(G * S), G, S)
population <- matrix(rnorm(P * G), P, G)
started_load <- load_line()

cl <- start_workers(2)
ship_everything()
prepared <- prepare_cluster(cl, reference)
serial <- serial_fitness(reference, population)
stopifnot(identical(evaluate_fitness(reference, population, cluster = prepared), serial))

# evaluate_fitness(): the prepared cluster ships the population only; a plain
# cluster also ships the reference data at every call.
fitness_times <- time_all(list(
  serial = quote(evaluate_fitness(reference, population)),
  prepared = quote(evaluate_fitness(reference, population, cluster = prepared)),
  plain = quote(evaluate_fitness(reference, population, cluster = cl))
), rounds = 5, iterations = 3)

# Where one call's time goes: the block copy of the calling session, sending
# it, and a worker's own computation of its block while the other one works.
half <- population[seq_len(P / 2), , drop = FALSE]
parts <- c(
  copy_blocks = time_all(list(x = quote({
    population[seq_len(P / 2), , drop = FALSE]
    population[P / 2 + seq_len(P / 2), , drop = FALSE]
  })), rounds = 5, iterations = 3)[[1]],
  serial_half = time_all(list(x = quote(serial_fitness(reference, half))),
                         rounds = 5, iterations = 3)[[1]]
)
clusterExport(cl, c("reference", "half"))
worker_half <- min(unlist(clusterEvalQ(cl, {
  min(replicate(5, system.time(
    .Call("_Velmo_evaluate_fitness_cpp", reference, half)
  )[["elapsed"]]))
})))
clusterEvalQ(cl, rm(reference, half))

# Bytes per generation: what goes to each worker (the call with its block)
# and what comes back (its fitness values), as the socket carries them.
used <- length(cl)
bounds <- (as.double(0:used) * P) %/% used
sent <- received <- 0
for (i in seq_len(used)) {
  rows <- seq.int(bounds[i] + 1, bounds[i + 1])
  message <- list(type = "EXEC", data = list(
    fun = Velmo:::worker_fitness,
    args = list(prepared$key, population[rows, , drop = FALSE]),
    return = TRUE, tag = NULL), tag = NULL)
  sent <- sent + length(serialize(message, NULL, xdr = FALSE))
  answer <- list(type = "VALUE", value = serial[rows], success = TRUE,
                 time = proc.time() - proc.time(), tag = NULL)
  received <- received + length(serialize(answer, NULL))
}
reference_bytes <- length(serialize(reference, NULL, xdr = FALSE)) * used

# velmo(): 20 generations, 21 evaluations of P = 400 individuals.
run <- function(cluster) {
  set.seed(99)
  fit <- velmo(reference, population_size = P, generations = 20,
               progress = FALSE, cluster = cluster)
  fit[setdiff(names(fit), c("elapsed", "call"))]
}
stopifnot(identical(run(cl), run(NULL)))
velmo_times <- time_all(list(
  serial = quote(run(NULL)),
  cluster = quote(run(cl)),
  prepared = quote(run(prepared))
), rounds = 2)
default_threshold()
velmo_default <- time_all(list(cluster = quote(run(cl))), rounds = 2)[[1]]
ship_everything()
fitness_share <- 21 * fitness_times[["serial"]] / velmo_times[["serial"]]

# Population size, two workers, G = 12625, S = 128.
by_rows <- do.call(rbind, lapply(c(100L, 200L, 400L, 800L, 1600L), function(p) {
  pop <- matrix(rnorm(p * G), p, G)
  stopifnot(identical(evaluate_fitness(reference, pop, cluster = prepared),
                      serial_fitness(reference, pop)))
  t <- time_all(list(
    serial = quote(serial_fitness(reference, pop)),
    cluster = quote(evaluate_fitness(reference, pop, cluster = prepared))
  ), rounds = 3, iterations = 2)
  data.frame(P = as.character(p), serial_ms = milliseconds(t[["serial"]]),
             cluster_ms = milliseconds(t[["cluster"]]),
             speedup = ratio(t[["serial"]] / t[["cluster"]]))
}))
release_cluster(prepared)

# Samples and population size on a smaller reference (G = 2000): the work per
# shipped value grows with S, the work per call with P x S.
G_small <- 2000L
by_samples <- do.call(rbind, lapply(c(64L, 128L, 256L, 512L, 1024L, 2048L), function(s) {
  ref <- matrix(rnorm(G_small * s), G_small, s)
  prep <- prepare_cluster(cl, ref)
  on.exit(release_cluster(prep))
  do.call(rbind, lapply(c(200L, 400L, 800L), function(p) {
    pop <- matrix(rnorm(p * G_small), p, G_small)
    stopifnot(identical(evaluate_fitness(ref, pop, cluster = prep),
                        serial_fitness(ref, pop)))
    t <- time_all(list(
      serial = quote(serial_fitness(ref, pop)),
      cluster = quote(evaluate_fitness(ref, pop, cluster = prep))
    ), rounds = 3, iterations = 3)
    data.frame(S = as.character(s), P = as.character(p), work = sprintf("%.2g", as.double(p) * G_small * s),
               serial_ms = milliseconds(t[["serial"]]),
               cluster_ms = milliseconds(t[["cluster"]]),
               speedup = ratio(t[["serial"]] / t[["cluster"]]))
  }))
}))
stopCluster(cl)

# Number of workers at P = 400 and at P = 1600, G = 12625, S = 128.
most <- min(detectCores() - 1L, 14L)
counts <- unique(c(1L, 2L, 4L, 8L, most))
counts <- counts[counts <= most]
big <- matrix(rnorm(1600 * G), 1600, G)
by_workers <- do.call(rbind, lapply(counts, function(n) {
  workers <- start_workers(n)
  on.exit(stopCluster(workers))
  prep <- prepare_cluster(workers, reference)
  stopifnot(identical(evaluate_fitness(reference, big, cluster = prep),
                      serial_fitness(reference, big)))
  t <- time_all(list(
    serial_400 = quote(serial_fitness(reference, population)),
    cluster_400 = quote(evaluate_fitness(reference, population, cluster = prep)),
    serial_1600 = quote(serial_fitness(reference, big)),
    cluster_1600 = quote(evaluate_fitness(reference, big, cluster = prep))
  ), rounds = 3)
  data.frame(workers = as.character(n),
             speedup_P400 = ratio(t[["serial_400"]] / t[["cluster_400"]]),
             speedup_P1600 = ratio(t[["serial_1600"]] / t[["cluster_1600"]]))
}))
default_threshold()

lines <- c(
  "## Fitness over a cluster (`bench/cluster.R`)",
  "",
  machine_line(),
  started_load,
  "",
  sprintf(paste("Two local PSOCK workers, P = %d, G = %d, S = %d, reference data",
                "and population drawn with `rnorm()`. Every cluster result was",
                "checked to be `identical()` to the serial one; the shipping",
                "thresholds were set to 0 unless stated."), P, G, S),
  "",
  markdown_table(data.frame(
    what = c("evaluate_fitness(), serial",
             "evaluate_fitness(), prepared cluster",
             "evaluate_fitness(), plain cluster (reference shipped per call)",
             "velmo(), 20 generations, serial",
             "velmo(), 20 generations, plain cluster",
             "velmo(), 20 generations, prepared cluster",
             "velmo(), 20 generations, plain cluster, default thresholds"),
    ms = milliseconds(c(fitness_times, velmo_times, velmo_default)),
    speedup = ratio(c(1, fitness_times[["serial"]] / fitness_times[-1],
                      1, velmo_times[["serial"]] / velmo_times[-1],
                      velmo_times[["serial"]] / velmo_default))
  )),
  "",
  sprintf(paste("Fitness is %.0f%% of a serial velmo() run at this shape; the",
                "rest (selection, crossover, mutation, replacement) stays in",
                "the calling session."), 100 * fitness_share),
  "",
  "Where one cluster call's time goes:",
  "",
  markdown_table(data.frame(
    part = c("copying the two row blocks out of the population",
             "serial fitness of one half (200 rows), calling session alone",
             "fitness of one half on a worker while the other works too"),
    ms = milliseconds(c(parts[["copy_blocks"]], parts[["serial_half"]], worker_half))
  )),
  "",
  sprintf(paste("Bytes per generation: %s to the workers (the call and its",
                "block, %d x %d doubles in all) and %s back; the reference",
                "data, %s in all, travels once per run or per",
                "`prepare_cluster()`."), mib(sent), P, G,
          sprintf("%.1f KiB", received / 2^10), mib(reference_bytes)),
  "",
  sprintf("Population size, two workers, G = %d, S = %d:", G, S),
  "",
  markdown_table(by_rows),
  "",
  sprintf("Samples and population size, two workers, G = %d:", G_small),
  "",
  markdown_table(by_samples),
  "",
  sprintf("Number of workers, G = %d, S = %d:", G, S),
  "",
  markdown_table(by_workers)
)
write_section("cluster", lines)
cat(lines, sep = "\n")
