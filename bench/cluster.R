# Fitness over local workers against the calling session alone, at most
# four workers.
#
# First, each backend Velmo drives (section "cluster-backends"): a fitness
# function of the user's costing about 10 ms per individual, velmo() with
# P = 200 on 4 workers of a PSOCK cluster, a FORK cluster, a mirai cluster
# (mirai::make_cluster()) and the future plan multisession (cluster =
# "future"), and, as the way to reach a future plan before Velmo could,
# future.apply::future_apply() inside the fitness function. The same runs
# with a fitness that costs next to nothing give what each backend costs a
# generation beyond the fitness itself. `Rscript bench/cluster.R backends`
# runs this part only.
#
# Then, with parallel's default sockets and with sockets that send at once
# (TCP_NODELAY, `options(socketOptions = "no-delay")` in this session and on
# the workers; section "cluster"):
# - a fitness function of the user's costing about a millisecond per
#   individual (a small lm.fit() per row), velmo() with P = 200;
# - the built-in squared error at P = 200, G = 2000, S = 4096, with a
#   prepared cluster, and what the exchange with the workers costs there;
# - the built-in squared error over samples and population sizes, which
#   is where the default thresholds come from.
# `Rscript bench/cluster.R balance` measures instead (section
# "cluster-balance") how the blocks are handed out: the idle share of 4
# workers with objectives of uneven cost, a whole run at 1 ms per
# individual against DEoptim's own `cluster =`, what a generation costs
# beyond the fitness with 2.6 MB in the objective (PSOCK against mirai over
# TCP), the cost of a block and of the setup, and a stopped worker with a
# timeout.
# `Rscript bench/cluster.R wide` measures (section "cluster-wide") a run on
# 64 PSOCK workers whose objective sleeps 10 ms per individual, P = 1600,
# against the serial run, with what the setup and an exchange cost there:
# workers that sleep need no core of their own, so 64 of them run on a few.
# Every cluster result is checked to be identical to the serial one before
# it is timed. Run from the package root after installing:
#   Rscript bench/cluster.R [backends | balance | wide]
suppressPackageStartupMessages({
  library(Velmo)
  library(parallel)
})
source(file.path("bench", "report.R"))
only_backends <- identical(commandArgs(trailingOnly = TRUE), "backends")
only_balance <- identical(commandArgs(trailingOnly = TRUE), "balance")
only_wide <- identical(commandArgs(trailingOnly = TRUE), "wide")

serial_fitness <- function(reference_data, population) {
  .Call("_Velmo_evaluate_fitness_cpp", reference_data, population)
}

# The workers load the Velmo of this session's library paths.
start_workers <- function(n, no_delay = FALSE, ...) {
  if (!no_delay) {
    return(withr::with_envvar(
      c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)),
      makePSOCKcluster(n, ...)
    ))
  }
  withr::with_options(list(socketOptions = "no-delay"), start_workers(
    n, rscript_args = c("-e", shQuote("options(socketOptions = 'no-delay')")), ...
  ))
}

ship_everything <- function() {
  options(velmo.cluster_min_work = 0, velmo.cluster_min_samples = 0)
}
default_thresholds <- function() {
  options(velmo.cluster_min_work = NULL, velmo.cluster_min_samples = NULL)
}

load_line <- function() {
  sprintf("Load average when the run started: %s.%s",
          paste(readLines("/proc/loadavg", warn = FALSE), collapse = " "),
          cores_line())
}

# The cores this process and its workers may run on, when fewer than the
# machine's (`taskset -c`).
cores_line <- function() {
  status <- if (file.exists("/proc/self/status")) readLines("/proc/self/status", warn = FALSE)
  allowed <- sub("^Cpus_allowed_list:\\s*", "", grep("^Cpus_allowed_list:", status, value = TRUE))
  if (length(allowed) != 1) return("")
  usable <- sum(vapply(strsplit(allowed, ",", fixed = TRUE)[[1]], function(range) {
    ends <- as.integer(strsplit(range, "-", fixed = TRUE)[[1]])
    ends[length(ends)] - ends[1] + 1L
  }, integer(1)))
  if (usable >= parallel::detectCores()) return("")
  sprintf(paste(" This session and its workers ran pinned to %d of the machine's",
                "cores (cores %s, `taskset -c`), the workers sharing them."),
          usable, allowed)
}

# The checksum covers the fields left out; a run that lost a worker counts
# the blocks that went again.
stable <- function(fit) {
  fit[setdiff(names(fit), c("elapsed", "call", "cluster", "cluster_retries", "checksum"))]
}

# A fitness function's time per individual in this session, from a slice
# of 20 columns of the box.
per_individual_time <- function(fitness, box, rounds) {
  force(fitness)
  force(box)
  median_time(time_rounds(list(
    slice = quote(fitness(t(box[, 1:20])))
  ), rounds = rounds))[["slice"]] / 20
}

# velmo() on `data` as a part of this script runs it, seed, size and
# length fixed: a function of the cluster (NULL: serial) and the fitness.
seeded_run <- function(data, seed, population_size, generations, fitness = NULL) {
  force(data)
  default_fitness <- fitness
  function(cluster, fitness = default_fitness) {
    set.seed(seed)
    velmo(data, population_size = population_size, generations = generations,
          fitness = fitness, cluster = cluster, progress = FALSE)
  }
}

if (only_balance) {
  source(file.path("bench", "cluster_balance.R"))
  quit(save = "no")
}

# --- 64 sleeping workers, 10 ms per individual, P = 1600 ------------------
if (only_wide) {
  wide_load <- load_line()
  wide_workers <- 64L
  wide_started <- bench::hires_time()
  wide <- start_workers(wide_workers, TRUE)
  wide_start <- as.double(bench::hires_time() - wide_started)
  ten_ms <- function(x) {
    Sys.sleep(0.01)
    sum(x^2)
  }
  environment(ten_ms) <- globalenv()
  wide_run <- function(cluster) {
    set.seed(3)
    velmo(objective = ten_ms, lower = rep(0, 5), upper = rep(1, 5),
          population_size = 1600, generations = 2, cluster = cluster,
          progress = FALSE, restarts = FALSE)
  }
  wide_serial_started <- bench::hires_time()
  wide_serial <- wide_run(NULL)
  wide_serial_time <- as.double(bench::hires_time() - wide_serial_started)
  stopifnot(identical(stable(wide_run(wide)), stable(wide_serial)))
  wide_time <- median_time(time_rounds(list(x = quote(wide_run(wide))), rounds = 5))[["x"]]
  # The setup (probe, the function sent to every worker, freed at the end)
  # and one exchange of 1600 rows with next to nothing to compute.
  nothing <- function(population) rowSums(population^2)
  environment(nothing) <- globalenv()
  wide_population <- matrix(runif(1600 * 5), 1600, 5)
  wide_parts <- time_rounds(list(
    setup = quote({
      ev <- Velmo:::fitness_evaluator(NULL, wide, nothing)
      ev$finish()
    }),
    exchange = quote(wide_ev$evaluate(wide_population))
  ), rounds = 25, env = list2env(list(
    wide_ev = Velmo:::fitness_evaluator(NULL, wide, nothing), wide = wide,
    nothing = nothing, wide_population = wide_population
  ), parent = globalenv()))
  wide_parts <- median_time(wide_parts)
  wide_lines <- c(
    "## 64 sleeping workers (`Rscript bench/cluster.R wide`)",
    "",
    machine_line(),
    wide_load,
    "",
    sprintf(paste0(
      "An objective that sleeps 10 ms per individual, velmo(objective =, ",
      "cluster = cl) with P = 1600, 2 generations, `restarts = FALSE`, serial ",
      "and on %d PSOCK workers with no-delay sockets (started in %s s); the ",
      "result was checked to be `identical()` to the serial one first. Cluster ",
      "time: the median of 5 runs."), wide_workers, format_number(wide_start)),
    "",
    "| run | s | speed-up |", "| --- | --- | --- |",
    sprintf("| serial | %s | 1x |", format_number(wide_serial_time)),
    sprintf("| %d PSOCK workers | %s | %s |", wide_workers, format_number(wide_time),
            format_ratio(wide_serial_time / wide_time)),
    "",
    sprintf(paste0(
      "What the cluster costs beyond the sleeping: the setup of a run (probe, ",
      "the function sent to every worker, freed at the end) took %s ms, and one ",
      "evaluation of 1600 rows with `rowSums(population^2)` %s ms, %s ms per ",
      "worker (median of 25 rounds)."), format_ms(wide_parts[["setup"]]),
      format_ms(wide_parts[["exchange"]]),
      format_ms(wide_parts[["exchange"]] / wide_workers))
  )
  write_section("cluster-wide", wide_lines)
  cat(wide_lines, sep = "\n")
  stopCluster(wide)
  quit(save = "no")
}

# --- Each backend, a fitness of about 10 ms per individual ----------------
backends_load <- load_line()
set.seed(20261221)
n_obs <- 36000
k_obs <- 8
X10 <- matrix(rnorm(n_obs * k_obs), n_obs, k_obs)
y10 <- drop(tanh(X10) %*% rep(1, k_obs)) + rnorm(n_obs, sd = 0.1)
slow_fit <- function(population) {
  apply(population, 1, function(b) {
    sum(lm.fit(tanh(X10 * rep(b, each = n_obs)), y10)$residuals^2)
  })
}
environment(slow_fit) <- globalenv()
# As cheap as a fitness gets, but with the same global data to send.
cheap_fit <- function(population) rowSums(population^2) + 0 * (X10[1] + y10[1])
environment(cheap_fit) <- globalenv()
box10 <- matrix(runif(k_obs * 200, 0, 2), k_obs)
per_individual_10 <- per_individual_time(slow_fit, box10, rounds = 3)

P_backend <- 200L
generations_backend <- 4L
run_backend <- seeded_run(box10, 5, P_backend, generations_backend, slow_fit)
libs <- paste(.libPaths(), collapse = .Platform$path.sep)
backends <- list(
  PSOCK = start_workers(4, TRUE),
  FORK = withr::with_options(list(socketOptions = "no-delay"), makeForkCluster(4)),
  mirai = withr::with_envvar(c(R_LIBS = libs), mirai::make_cluster(4))
)
# As for PSOCK: without no-delay sockets on this side, every future waits
# about 40 ms for a delayed acknowledgement (parallelly's workers set it on
# theirs).
withr::with_options(list(socketOptions = "no-delay"), withr::with_envvar(
  c(R_LIBS = libs), future::plan(future::multisession, workers = 4)
))
backends$future <- "future"
# Daemons that connect over TCP, started by hand as on other hosts.
tcp_url <- sprintf("tcp://127.0.0.1:%d", parallelly::freePort())
invisible(utils::capture.output(backends$mirai_tcp <- mirai::make_cluster(4, url = tcp_url)))
tcp_daemons <- lapply(1:4, function(i) {
  processx::process$new(file.path(R.home("bin"), "Rscript"), c("-e", sprintf(
    "mirai::daemon('%s', dispatcher = FALSE, cleanup = FALSE)", tcp_url
  )), env = c("current", R_LIBS = libs))
})
slow_apply <- function(population) {
  future.apply::future_apply(population, 1, function(b) {
    sum(lm.fit(tanh(X10 * rep(b, each = n_obs)), y10)$residuals^2)
  }, future.seed = NULL)
}
environment(slow_apply) <- globalenv()
cheap_apply <- function(population) {
  future.apply::future_apply(population, 1, function(b) sum(b^2) + 0 * (X10[1] + y10[1]),
                             future.seed = NULL)
}
has_future_apply <- requireNamespace("future.apply", quietly = TRUE)
# mirai's own daemons, with its dispatcher, and mirai_map() over four blocks
# inside the fitness: what a backend of daemons rather than a cluster would
# do each generation.
mirai::daemons(4)
slow_map <- function(population) {
  blocks <- split(seq_len(nrow(population)), rep(1:4, length.out = nrow(population)))
  values <- mirai::mirai_map(blocks, function(rows, population, X10, y10, n_obs) {
    apply(population[rows, , drop = FALSE], 1, function(b) {
      sum(lm.fit(tanh(X10 * rep(b, each = n_obs)), y10)$residuals^2)
    })
  }, .args = list(population = population, X10 = X10, y10 = y10, n_obs = n_obs))[]
  out <- numeric(nrow(population))
  for (i in seq_along(blocks)) out[blocks[[i]]] <- values[[i]]
  out
}
environment(slow_map) <- globalenv()
cheap_map <- function(population) {
  blocks <- split(seq_len(nrow(population)), rep(1:4, length.out = nrow(population)))
  values <- mirai::mirai_map(blocks, function(rows, population, X10, y10) {
    rowSums(population[rows, , drop = FALSE]^2) + 0 * (X10[1] + y10[1])
  }, .args = list(population = population, X10 = X10, y10 = y10))[]
  out <- numeric(nrow(population))
  for (i in seq_along(blocks)) out[blocks[[i]]] <- values[[i]]
  out
}

serial_backend <- run_backend(NULL)
for (name in names(backends)) {
  fit <- run_backend(backends[[name]])
  stopifnot(identical(stable(fit), stable(serial_backend)), fit$cluster)
  stopifnot(identical(stable(run_backend(backends[[name]], cheap_fit)),
                      stable(run_backend(NULL, cheap_fit))))
}
if (has_future_apply) {
  stopifnot(identical(stable(run_backend(NULL, slow_apply)), stable(serial_backend)))
}
stopifnot(identical(stable(run_backend(NULL, slow_map)), stable(serial_backend)))
backend_exprs <- c(
  list(serial = quote(run_backend(NULL))),
  lapply(stats::setNames(names(backends), names(backends)), function(name) {
    bquote(run_backend(backends[[.(name)]]))
  }),
  if (has_future_apply) list(future_apply = quote(run_backend(NULL, slow_apply))),
  list(mirai_map = quote(run_backend(NULL, slow_map)))
)
backend_times <- median_time(time_rounds(backend_exprs, rounds = 5))
cheap_exprs <- c(
  list(serial = quote(run_backend(NULL, cheap_fit))),
  lapply(stats::setNames(names(backends), names(backends)), function(name) {
    bquote(run_backend(backends[[.(name)]], cheap_fit))
  }),
  if (has_future_apply) list(future_apply = quote(run_backend(NULL, cheap_apply))),
  list(mirai_map = quote(run_backend(NULL, cheap_map)))
)
cheap_times <- median_time(time_rounds(cheap_exprs, rounds = 9))
evaluations <- generations_backend + 1
backend_labels <- c(
  serial = "serial",
  PSOCK = "PSOCK, makePSOCKcluster(4), no-delay sockets",
  FORK = "FORK, makeForkCluster(4)",
  mirai = "mirai, mirai::make_cluster(4)",
  mirai_tcp = "mirai over TCP, make_cluster(4, url = \"tcp://127.0.0.1:port\"), daemons started by hand",
  future = "future, plan(multisession, workers = 4), no-delay sockets, cluster = \"future\"",
  future_apply = "future.apply::future_apply() inside the fitness, same plan",
  mirai_map = "mirai::daemons(4) and mirai::mirai_map() over 4 blocks inside the fitness"
)[names(backend_times)]

# The machine's own limit: each of the 4 PSOCK workers scoring a block of
# P / 4 rows at the same time, against one of them scoring it alone.
wide <- backends$PSOCK
block10 <- t(box10[, seq_len(P_backend / 4)])
clusterExport(wide, c("X10", "y10", "n_obs", "slow_fit", "block10"))
ceiling_10 <- time_rounds(list(
  alone = quote(clusterEvalQ(wide[1], system.time(slow_fit(block10))[["elapsed"]])[[1]]),
  four = quote(max(unlist(clusterEvalQ(wide, system.time(slow_fit(block10))[["elapsed"]]))))
), rounds = 5, self_timed = TRUE)
ceiling_10 <- stats::median(4 * ceiling_10[, "alone"] / ceiling_10[, "four"])
invisible(clusterEvalQ(wide, rm(X10, y10, n_obs, slow_fit, block10)))
backend_lines <- c(
  "## Backends for a fitness of your own (`bench/cluster.R`)",
  "",
  machine_line(),
  backends_load,
  "",
  sprintf(paste("A fitness function of %.1f ms per individual in the calling",
                "session (the residual sum of squares of `lm.fit()` on a %d x %d",
                "design), velmo() with P = %d, %d generations (%d evaluations of",
                "the population, and the run's setup), 4 workers each. Every",
                "result was checked to be `identical()` to the serial one first,",
                "also with the cheap fitness below. Each figure is the median of",
                "interleaved rounds. *Beyond the fitness* is what a generation",
                "costs with `rowSums(population^2)` as the fitness (using the",
                "same global data, which travels with it), over the serial run",
                "with that fitness: the exchange with the workers,",
                "and for clusters that keep nothing between calls (mirai, future)",
                "the function and its globals sent with every block. A daemon",
                "killed in the middle of a run over TCP, and a resume on a fresh",
                "set of daemons, are in tests/testthat/test-cluster_transport.R."),
          per_individual_10 * 1000, n_obs, k_obs, P_backend, generations_backend,
          evaluations),
  "",
  sprintf(paste("Four workers computing at the same time are slower than one",
                "alone: each of them scoring a block of %d rows at once would",
                "give at most %s over one scoring it alone, a ceiling for the",
                "speed-ups below on this machine at this load."),
          P_backend / 4, format_ratio(ceiling_10)),
  "",
  markdown_table(data.frame(
    backend = unname(backend_labels),
    ms_per_generation = format_ms(backend_times / evaluations),
    speedup = format_ratio(backend_times[["serial"]] / backend_times),
    beyond_the_fitness_ms = format_ms((cheap_times - cheap_times[["serial"]]) / evaluations)
  ))
)
write_section("cluster-backends", backend_lines)
cat(backend_lines, sep = "\n")
stopCluster(backends$PSOCK)
stopCluster(backends$FORK)
mirai::stop_cluster(backends$mirai)
mirai::stop_cluster(backends$mirai_tcp)
invisible(lapply(tcp_daemons, function(d) d$kill()))
mirai::daemons(0)
future::plan(future::sequential)
if (only_backends) quit(save = "no")

started_load <- load_line()
clusters <- list(`2` = start_workers(2), `4` = start_workers(4),
                 `2 no-delay` = start_workers(2, TRUE),
                 `4 no-delay` = start_workers(4, TRUE))

# --- A fitness function of one's own, about 1 ms per individual ----------
set.seed(20240607)
n <- 1600
k <- 8
X <- matrix(rnorm(n * k), n, k)
truth <- seq(0.2, 1.6, length.out = k)
y <- drop(tanh(X * rep(truth, each = n)) %*% rep(1, k)) + rnorm(n, sd = 0.1)
# The residual sum of squares of y on tanh(X b): b scales each column.
nonlinear_fit <- function(population) {
  apply(population, 1, function(b) {
    sum(lm.fit(tanh(X * rep(b, each = n)), y)$residuals^2)
  })
}
box <- matrix(runif(k * 200, 0, 2), k)
per_individual <- per_individual_time(nonlinear_fit, box, rounds = 5)

P_user <- 200L
generations_user <- 10L
run_user <- seeded_run(box, 99, P_user, generations_user, nonlinear_fit)
serial_run <- run_user(NULL)
for (cl in clusters) {
  stopifnot(identical(stable(run_user(cl)), stable(serial_run)), run_user(cl)$cluster)
}
prepared_user <- prepare_cluster(clusters[["4 no-delay"]], fitness = nonlinear_fit)
stopifnot(identical(stable(run_user(prepared_user)), stable(serial_run)))
user_setups <- c(
  serial = "serial",
  "2" = "2 workers, default sockets",
  "4" = "4 workers, default sockets",
  "2 no-delay" = "2 workers, no-delay sockets",
  "4 no-delay" = "4 workers, no-delay sockets",
  prepared = "4 workers, no-delay sockets, prepared cluster"
)
user_times <- median_time(time_rounds(c(
  list(serial = quote(run_user(NULL))),
  lapply(stats::setNames(names(clusters), names(clusters)), function(name) {
    bquote(run_user(clusters[[.(name)]]))
  }),
  list(prepared = quote(run_user(prepared_user)))
), rounds = 9))[names(user_setups)]
release_cluster(prepared_user)

# Where a cluster's time per evaluation goes: the slowest worker's own time
# for its block, measured inside the function, and the rest (the exchange).
timed_fit <- local({
  times <- numeric()
  function(population) {
    started <- proc.time()[["elapsed"]]
    value <- nonlinear_fit(population)
    times <<- c(times, proc.time()[["elapsed"]] - started)
    value
  }
}, envir = new.env(parent = globalenv()))
population_user <- t(box)
parts_user <- do.call(rbind, lapply(c("2 no-delay", "4 no-delay"), function(name) {
  prep <- prepare_cluster(clusters[[name]], fitness = timed_fit)
  on.exit(release_cluster(prep))
  evaluator <- Velmo:::fitness_evaluator(box, prep, timed_fit)
  total <- time_rounds(list(total = quote(evaluator$evaluate(population_user))),
                       rounds = 25)[, "total"]
  own <- simplify2array(clusterCall(clusters[[name]], function(key) {
    environment(asNamespace("Velmo")$worker_store[[key]]$fitness)$times
  }, prep$key))
  data.frame(workers = sub(" .*", "", name),
             evaluation_ms = format_ms(stats::median(total)),
             slowest_worker_ms = format_ms(stats::median(apply(own, 1, max))),
             fastest_worker_ms = format_ms(stats::median(apply(own, 1, min))),
             exchange_ms = format_ms(stats::median(total - apply(own, 1, max))))
}))

# The machine's own limit: one worker scoring the whole population alone,
# against each of 2 or 4 workers scoring it at the same time. Cores that
# work together run slower than one core alone (shared caches, clock
# boost, hyperthreads), which bounds any speed-up below the number of
# workers.
wide <- clusters[["4"]]
clusterExport(wide, c("X", "y", "n", "nonlinear_fit", "box"))
whole <- t(box)
clusterExport(wide, "whole")
# Each worker times its own work; with several at once the slowest counts.
ceiling_times <- time_rounds(list(
  alone = quote(clusterEvalQ(wide[1], system.time(nonlinear_fit(whole))[["elapsed"]])[[1]]),
  two = quote(max(unlist(clusterEvalQ(wide[1:2], system.time(nonlinear_fit(whole))[["elapsed"]])))),
  four = quote(max(unlist(clusterEvalQ(wide[1:4], system.time(nonlinear_fit(whole))[["elapsed"]]))))
), rounds = 9, self_timed = TRUE)
speedup_ceiling <- c(stats::median(2 * ceiling_times[, "alone"] / ceiling_times[, "two"]),
                     stats::median(4 * ceiling_times[, "alone"] / ceiling_times[, "four"]))
clusterEvalQ(wide, rm(X, y, n, nonlinear_fit, box, whole))

# --- The built-in squared error, P = 200, G = 2000, S = 4096 -------------
G <- 2000L
S <- 4096L
P <- 200L
reference <- matrix(rnorm(G * S), G, S)
population <- matrix(rnorm(P * G), P, G)
serial <- serial_fitness(reference, population)
prepared <- lapply(clusters, prepare_cluster, reference_data = reference)
for (p in prepared) {
  stopifnot(identical(evaluate_fitness(reference, population, cluster = p), serial))
}
fitness_setups <- c(
  serial = "serial",
  "2" = "2 workers, default sockets",
  "2 no-delay" = "2 workers, no-delay sockets",
  "4" = "4 workers, default sockets",
  "4 no-delay" = "4 workers, no-delay sockets"
)
fitness_times <- median_time(time_rounds(c(
  list(serial = quote(serial_fitness(reference, population))),
  lapply(stats::setNames(names(prepared), names(prepared)), function(name) {
    bquote(evaluate_fitness(reference, population, cluster = prepared[[.(name)]]))
  })
), rounds = 15, iterations = 3))[names(fitness_setups)]

fast <- clusters[["2 no-delay"]]
clusterExport(fast, "reference")
# And the machine's limit for this kernel: one worker scoring the whole
# population alone, against both scoring it at the same time.
clusterExport(fast, "population")
kernel_times <- time_rounds(list(
  alone = quote(clusterEvalQ(fast[1], system.time(
    .Call("_Velmo_evaluate_fitness_cpp", reference, population)
  )[["elapsed"]])[[1]]),
  together = quote(max(unlist(clusterEvalQ(fast, system.time(
    .Call("_Velmo_evaluate_fitness_cpp", reference, population)
  )[["elapsed"]]))))
), rounds = 15, self_timed = TRUE)
kernel_ceiling <- stats::median(2 * kernel_times[, "alone"] / kernel_times[, "together"])
clusterEvalQ(fast, rm(reference, population))

# The same with the messages in native byte order too (useXDR = FALSE): the
# blocks themselves always travel in the workers' byte order.
no_xdr <- start_workers(2, TRUE, useXDR = FALSE)
prepared_no_xdr <- prepare_cluster(no_xdr, reference)
stopifnot(identical(evaluate_fitness(reference, population, cluster = prepared_no_xdr), serial))
xdr_times <- median_time(time_rounds(list(
  default = quote(evaluate_fitness(reference, population, cluster = prepared[["2 no-delay"]])),
  no_xdr = quote(evaluate_fitness(reference, population, cluster = prepared_no_xdr))
), rounds = 15, iterations = 3))
stopCluster(no_xdr)
# What XDR costs a message that carries a block already serialised: the
# message as clusterApply() writes it, to memory instead of a socket.
block <- serialize(population[seq_len(P / 2), , drop = FALSE], NULL, xdr = FALSE)
message <- list(type = "EXEC", data = list(fun = identity, args = list(list(population = block)),
                                           return = TRUE, tag = NULL), tag = NULL)
wrap_times <- median_time(time_rounds(list(
  xdr = quote(serialize(message, NULL)),
  native = quote(serialize(message, NULL, xdr = FALSE))
), rounds = 9, iterations = 5))

run_builtin <- seeded_run(reference, 7, P, 5)
stopifnot(identical(stable(run_builtin(prepared[["2 no-delay"]])), stable(run_builtin(NULL))))
velmo_times <- median_time(time_rounds(list(
  serial = quote(run_builtin(NULL)),
  prepared = quote(run_builtin(prepared[["2 no-delay"]])),
  plain = quote(run_builtin(clusters[["2 no-delay"]])),
  default = quote(run_builtin(prepared[["2"]]))
), rounds = 3))
lapply(prepared, release_cluster)

# --- Samples and population size, two workers, G = 2000 ------------------
ship_everything()
grid <- do.call(rbind, lapply(c(256L, 512L, 1024L, 2048L, 4096L), function(s) {
  ref <- reference[, seq_len(s)]
  prep <- lapply(clusters[c("2", "2 no-delay")], prepare_cluster, reference_data = ref)
  on.exit(lapply(prep, release_cluster))
  do.call(rbind, lapply(c(50L, 200L, 800L), function(p) {
    pop <- matrix(rnorm(p * G), p, G)
    for (x in prep) {
      stopifnot(identical(evaluate_fitness(ref, pop, cluster = x), serial_fitness(ref, pop)))
    }
    t <- median_time(time_rounds(list(
      serial = quote(serial_fitness(ref, pop)),
      default = quote(evaluate_fitness(ref, pop, cluster = prep[[1]])),
      no_delay = quote(evaluate_fitness(ref, pop, cluster = prep[[2]]))
    ), rounds = 5, iterations = 2))
    data.frame(S = s, P = p, saved = as.double(p / 2) * G * s,
               serial = t[["serial"]], default = t[["default"]],
               no_delay = t[["no_delay"]])
  }))
}))
# Sending a population, against scoring it against one sample: the time of
# a cluster call with (next to) nothing to compute.
one_sample <- reference[, 1, drop = FALSE]
prep <- prepare_cluster(clusters[["2 no-delay"]], one_sample)
sizes <- c(50L, 200L, 800L)
pops <- lapply(sizes, function(p) matrix(rnorm(p * G), p, G))
ship_times <- median_time(time_rounds(stats::setNames(lapply(seq_along(sizes), function(i) {
  bquote(evaluate_fitness(one_sample, pops[[.(i)]], cluster = prep))
}), sizes), rounds = 5, iterations = 3))
release_cluster(prep)
per_sample <- with(grid[grid$S == 4096, ], serial / S)
break_even <- ship_times / per_sample
default_thresholds()

grid_table <- data.frame(
  S = as.character(grid$S), P = as.character(grid$P),
  saved = format_number(grid$saved, 2),
  serial_ms = format_ms(grid$serial),
  default_ms = format_ms(grid$default),
  no_delay_ms = format_ms(grid$no_delay),
  speedup_default = format_ratio(grid$serial / grid$default),
  speedup_no_delay = format_ratio(grid$serial / grid$no_delay),
  thresholds = ifelse(grid$S >= Velmo:::cluster_min_samples_default &
                        grid$saved >= Velmo:::cluster_min_work_default, "cluster", "serial")
)

lines <- c(
  "## Fitness over a cluster (`bench/cluster.R`)",
  "",
  machine_line(),
  started_load,
  "",
  paste("Local PSOCK workers. *Default sockets*: `makePSOCKcluster(n)`.",
        "*No-delay sockets*: `options(socketOptions = \"no-delay\")` in the",
        "session and on the workers (`rscript_args`), which sets TCP_NODELAY:",
        "with default sockets a message of more than 4 KiB, in either",
        "direction, usually waits about 40 ms for the other side's delayed",
        "TCP acknowledgement. Each figure is the median of interleaved rounds",
        "(the machine is shared, and single timings vary by up to a factor",
        "of two);",
        "every cluster result was checked to be `identical()` to the serial one",
        "first. Speed-up is serial time over cluster time."),
  "",
  sprintf(paste("**Your own fitness function**: the residual sum of squares of",
                "`lm.fit()` on a %d x %d design, %.2f ms per individual in the",
                "calling session; velmo() with P = %d, %d generations (11",
                "evaluations, and the run's setup, which sends the function and",
                "its globals, included)."),
          n, k, per_individual * 1000, P_user, generations_user),
  "",
  sprintf(paste("Workers computing at the same time are slower than one",
                "alone: 2 and 4 workers each scoring the whole population at",
                "once would give at most %s and %s over one of them scoring it",
                "alone, a ceiling for the speed-ups below."),
          format_ratio(speedup_ceiling[1]), format_ratio(speedup_ceiling[2])),
  "",
  markdown_table(data.frame(
    setup = unname(user_setups),
    ms_per_generation = format_ms(user_times / generations_user),
    speedup = format_ratio(user_times[["serial"]] / user_times)
  )),
  "",
  paste("One evaluation of the same population on prepared no-delay clusters,",
        "against the workers' own time for their blocks (measured inside the",
        "function): what is left is the exchange with the workers."),
  "",
  markdown_table(parts_user),
  "",
  sprintf(paste("**Built-in squared error**, P = %d, G = %d, S = %d, reference",
                "data and population drawn with `rnorm()`, prepared clusters."),
          P, G, S),
  "",
  markdown_table(data.frame(
    what = c(paste0("evaluate_fitness(), ", unname(fitness_setups)),
             "velmo(), 5 generations, serial",
             "velmo(), 5 generations, 2 workers, no-delay sockets, prepared",
             "velmo(), 5 generations, 2 workers, no-delay sockets, plain cluster",
             "velmo(), 5 generations, 2 workers, default sockets, prepared"),
    ms = format_ms(c(fitness_times, velmo_times)),
    speedup = format_ratio(c(fitness_times[["serial"]] / fitness_times,
                             velmo_times[["serial"]] / velmo_times))
  )),
  "",
  sprintf(paste("Two cores running this vectorised kernel at once are slower",
                "than one: 2 workers each scoring the whole population at the",
                "same time would give at most %s over one of them scoring it",
                "alone. Sending the population to the workers takes %s ms (see",
                "the last line below). Messages in native byte order too",
                "(`useXDR = FALSE`) took %s ms against %s ms with parallel's",
                "default portable messages (the blocks themselves always travel",
                "in native byte order), a difference of %s; writing one message",
                "with its %.1f MB block takes %s ms with XDR and %s ms without."),
          format_ratio(kernel_ceiling), format_ms(ship_times[["200"]]),
          format_ms(xdr_times[["no_xdr"]]), format_ms(xdr_times[["default"]]),
          format_percent(xdr_times[["default"]] / xdr_times[["no_xdr"]] - 1, 1),
          length(block) / 1e6, format_ms(wrap_times[["xdr"]]),
          format_ms(wrap_times[["native"]])),
  "",
  sprintf(paste("**Samples and population size**, 2 workers, G = %d, every",
                "population sent (thresholds 0). `saved` is the work the",
                "session no longer does itself (rows minus the largest block,",
                "x G x S); `thresholds` is where the default thresholds",
                "(`velmo.cluster_min_samples` = %d, `velmo.cluster_min_work` =",
                "%g) send the population."), G, Velmo:::cluster_min_samples_default,
          Velmo:::cluster_min_work_default),
  "",
  markdown_table(grid_table),
  "",
  sprintf(paste("With no-delay sockets, sending a population of %s rows",
                "(G = %d) to the workers took %s ms, as long as scoring it in",
                "this session against %s samples."),
          paste(names(ship_times), collapse = ", "), G,
          paste(format_ms(ship_times), collapse = ", "),
          paste(format_number(break_even, 0, "f"), collapse = ", "))
)
invisible(lapply(clusters, stopCluster))
write_section("cluster", lines)
cat(lines, sep = "\n")
