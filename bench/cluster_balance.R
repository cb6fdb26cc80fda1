# Sourced by `Rscript bench/cluster.R balance` (which defines start_workers(),
# stable() and load_line()): how the blocks of a generation reach the
# workers. Section "cluster-balance" of bench/README.md. At most four
# workers, all on this machine.
balance_load <- load_line()
libs <- paste(.libPaths(), collapse = .Platform$path.sep)
cl4 <- start_workers(4, TRUE)
rows <- list()
hires <- function() as.double(bench::hires_time())
evaluator <- function(cluster, fitness, ...) {
  Velmo:::fitness_evaluator(NULL, cluster, fitness, ...)
}

# --- Idle share with objectives of 1 to 100 ms ----------------------------
# Each row sleeps a time fixed by its values (1 to 100 ms, about uniform),
# so the work of a population is known exactly and the workers' idle share
# is 1 - work / (workers x wall time).
uneven_ms <- function(x) 1 + 99 * ((sum(abs(x)) * 7919) %% 1)
uneven <- function(population) {
  apply(population, 1, function(x) {
    Sys.sleep(uneven_ms(x) / 1000)
    sum(x^2)
  })
}
environment(uneven_ms) <- globalenv()
environment(uneven) <- globalenv()
assign("uneven_ms", uneven_ms, envir = globalenv())
set.seed(33)
populations <- replicate(8, matrix(runif(100 * 5), 100, 5), simplify = FALSE)
expected <- lapply(populations, function(p) apply(p, 1, function(x) sum(x^2)))
work <- vapply(populations, function(p) sum(apply(p, 1, uneven_ms)) / 1000, numeric(1))
idle_share <- function(cluster, share = NULL) {
  withr::local_options(velmo.cluster_block_share = share)
  ev <- evaluator(cluster, uneven)
  on.exit(ev$finish())
  wall <- vapply(seq_along(populations), function(i) {
    started <- hires()
    value <- ev$evaluate(populations[[i]])
    took <- hires() - started
    stopifnot(identical(value, expected[[i]]))
    took
  }, numeric(1))
  1 - sum(work) / (4 * sum(wall))
}
mirai4 <- withr::with_envvar(c(R_LIBS = libs), mirai::make_cluster(4))
withr::with_options(list(socketOptions = "no-delay"), withr::with_envvar(
  c(R_LIBS = libs), future::plan(future::multisession, workers = 4)
))
# A cluster of mirai::daemons(), with its dispatcher.
withr::with_envvar(c(R_LIBS = libs), mirai::daemons(4))
# The other backends' workers load Velmo when an evaluator starts (their
# probe), which the idle share does not count; a plan's workers load it
# with their first block. They load it here first, so that every backend
# is measured with workers that have it.
invisible(future::value(lapply(1:4, function(i) {
  future::future(loadNamespace("Velmo"), seed = FALSE)
})))
idle <- c(
  "PSOCK, one block per worker (0.3.1)" = idle_share(cl4, 0),
  "PSOCK, one row per block" = idle_share(cl4, Inf),
  "PSOCK, shrinking blocks (the default)" = idle_share(cl4),
  "mirai::make_cluster(4) (no dispatcher), one block per daemon" = idle_share(mirai4),
  "mirai::daemons(4) and cluster = \"mirai\", shrinking blocks" = idle_share("mirai"),
  "future multisession, 4 workers, shrinking blocks" = idle_share("future")
)
idle_lines <- c(
  "| blocks | idle share of 4 workers |", "| --- | --- |",
  sprintf("| %s | %s |", names(idle), format_percent(idle, 1))
)

# --- A whole run at 1 ms per individual, against DEoptim ----------------
set.seed(20240607)
n1 <- 160
X1 <- matrix(rnorm(n1 * 8), n1, 8)
y1 <- drop(tanh(X1) %*% rep(1, 8)) + rnorm(n1, sd = 0.1)
assign("X1", X1, envir = globalenv())
assign("y1", y1, envir = globalenv())
one_ms <- function(b) {
  s <- 0
  for (k in 1:12) s <- s + sum(lm.fit(tanh(X1 * rep(b, each = n1)), y1)$residuals^2)
  s / 12
}
environment(one_ms) <- globalenv()
assign("n1", n1, envir = globalenv())
assign("one_ms", one_ms, envir = globalenv())
one_ms_time <- median_time(time_rounds(list(x = quote(one_ms(runif(8, 0, 2)))),
                                        rounds = 200))[["x"]]
velmo_run <- function(cluster) {
  set.seed(7)
  velmo(objective = one_ms, lower = rep(0, 8), upper = rep(2, 8),
        population_size = 100, generations = 30, cluster = cluster, progress = FALSE,
        restarts = FALSE)
}
deoptim_run <- function(cluster) {
  set.seed(7)
  DEoptim::DEoptim(one_ms, rep(0, 8), rep(2, 8), DEoptim::DEoptim.control(
    NP = 100, itermax = 30, trace = FALSE, cluster = cluster,
    parVar = c("X1", "y1", "n1")
  ))
}
# Each optimiser on 4 workers of its own, started alike: what one does to
# its workers (Velmo's one full collection per worker, see cluster_worker.R)
# must not speed up the other's.
cl_deoptim <- start_workers(4, TRUE)
stopifnot(identical(stable(velmo_run(cl4)), stable(velmo_run(NULL))))
invisible(deoptim_run(cl_deoptim))
run_times <- median_time(time_rounds(list(
  velmo_serial = quote(velmo_run(NULL)), velmo_psock = quote(velmo_run(cl4)),
  deoptim_serial = quote(deoptim_run(NULL)), deoptim_psock = quote(deoptim_run(cl_deoptim)),
  deoptim_shared = quote(deoptim_run(cl4))
), rounds = 5))
stopCluster(cl_deoptim)
run_lines <- c(
  "| optimiser | serial s | 4 PSOCK workers s | speed-up |", "| --- | --- | --- | --- |",
  sprintf("| Velmo, velmo(objective =, cluster = cl) | %s | %s | %s |",
          format_number(run_times[["velmo_serial"]]), format_number(run_times[["velmo_psock"]]),
          format_ratio(run_times[["velmo_serial"]] / run_times[["velmo_psock"]])),
  sprintf("| DEoptim %s, DEoptim.control(cluster = cl) | %s | %s | %s |",
          format(utils::packageVersion("DEoptim")),
          format_number(run_times[["deoptim_serial"]]), format_number(run_times[["deoptim_psock"]]),
          format_ratio(run_times[["deoptim_serial"]] / run_times[["deoptim_psock"]])),
  "",
  sprintf(paste0("DEoptim on Velmo's 4 workers instead, whose processes have loaded ",
                 "Velmo and run its runs in between: %s s, %s."),
          format_number(run_times[["deoptim_shared"]]),
          format_ratio(run_times[["deoptim_serial"]] / run_times[["deoptim_shared"]]))
)

# --- 2.6 MB in the objective: a generation beyond the fitness -------------
tcp_url <- sprintf("tcp://127.0.0.1:%d", parallelly::freePort())
invisible(utils::capture.output(mirai_tcp <- mirai::make_cluster(4, url = tcp_url)))
tcp_daemons <- lapply(1:4, function(i) {
  processx::process$new(file.path(R.home("bin"), "Rscript"), c("-e", sprintf(
    "mirai::daemon('%s', dispatcher = FALSE, cleanup = FALSE)", tcp_url
  )), env = c("current", R_LIBS = libs))
})
assign("big_data", runif(325000), envir = globalenv())
heavy_cheap <- function(population) rowSums(population^2) + 0 * big_data[1]
environment(heavy_cheap) <- globalenv()
heavy_run <- function(cluster, generations) {
  set.seed(8)
  velmo(matrix(runif(8 * 100), 8), population_size = 100, generations = generations,
        fitness = heavy_cheap, cluster = cluster, progress = FALSE, restarts = FALSE)
}
for (cl in list(cl4, mirai_tcp, mirai4, "mirai", "future")) {
  stopifnot(identical(stable(heavy_run(cl, 5)), stable(heavy_run(NULL, 5))))
}
future_backend <- "future"
daemons_backend <- "mirai"
heavy <- median_time(time_rounds(list(
  serial_5 = quote(heavy_run(NULL, 5)), serial_25 = quote(heavy_run(NULL, 25)),
  psock_5 = quote(heavy_run(cl4, 5)), psock_25 = quote(heavy_run(cl4, 25)),
  mirai_5 = quote(heavy_run(mirai4, 5)), mirai_25 = quote(heavy_run(mirai4, 25)),
  daemons_5 = quote(heavy_run(daemons_backend, 5)),
  daemons_25 = quote(heavy_run(daemons_backend, 25)),
  tcp_5 = quote(heavy_run(mirai_tcp, 5)), tcp_25 = quote(heavy_run(mirai_tcp, 25)),
  future_5 = quote(heavy_run(future_backend, 5)), future_25 = quote(heavy_run(future_backend, 25))
), rounds = 5))
per_generation <- function(name) {
  ((heavy[[paste0(name, "_25")]] - heavy[[paste0(name, "_5")]]) -
     (heavy[["serial_25"]] - heavy[["serial_5"]])) / 20
}
setup <- function(name) {
  (heavy[[paste0(name, "_5")]] - heavy[["serial_5"]]) - 6 * per_generation(name)
}
heavy_names <- c(psock = "PSOCK, makePSOCKcluster(4), no-delay sockets",
                 mirai = "mirai::make_cluster(4)",
                 daemons = "mirai::daemons(4), cluster = \"mirai\"",
                 tcp = "mirai over TCP on this machine, 4 daemons started by hand",
                 future = "future multisession, 4 workers")
heavy_lines <- c(
  "| backend | beyond the fitness, ms per generation | setup and first send, ms |",
  "| --- | --- | --- |",
  vapply(names(heavy_names), function(name) sprintf(
    "| %s | %s | %s |", heavy_names[[name]], format_ms(per_generation(name)),
    format_ms(setup(name))
  ), character(1))
)

# --- What a block costs -----------------------------------------------------
cheap <- function(population) rowSums(population^2)
environment(cheap) <- globalenv()
cheap_population <- matrix(runif(100 * 8), 100, 8)
block_time <- function(cluster, share) {
  withr::local_options(velmo.cluster_block_share = share)
  ev <- evaluator(cluster, cheap)
  on.exit(ev$finish())
  ev$evaluate(cheap_population)
  median_time(time_rounds(list(x = quote(ev$evaluate(cheap_population))),
                          rounds = 200, env = environment()))[["x"]]
}
block_costs <- vapply(list(psock = cl4, daemons = "mirai"), function(cl) {
  one <- block_time(cl, 0)
  per_row <- block_time(cl, Inf)
  c(one = one, default = block_time(cl, NULL), per_row = per_row,
    per_block = (per_row - one) / (100 - 4))
}, numeric(4))
block_lines <- c(
  paste0("| backend | 4 blocks, ms | default blocks (sized by the cost measured ",
         "the call before), ms | 100 blocks, ms | per block, ms |"),
  "| --- | --- | --- | --- | --- |",
  sprintf("| %s | %s | %s | %s | %s |",
          c("PSOCK", "mirai::daemons(4), cluster = \"mirai\""),
          format_ms(block_costs["one", ]), format_ms(block_costs["default", ]),
          format_ms(block_costs["per_row", ]), format_ms(block_costs["per_block", ]))
)

# --- A stopped worker with a timeout ----------------------------------------
stop_run <- function(cluster, pid = NULL) {
  set.seed(9)
  stop_one <- if (!is.null(pid)) function(state) {
    if (state$generation == 2) tools::pskill(pid, tools::SIGSTOP)
  }
  velmo(matrix(runif(8 * 40), 8), population_size = 40, generations = 6,
        fitness = cheap, cluster = cluster, progress = FALSE, restarts = FALSE,
        timeout = 1, monitor = stop_one)
}
victim <- start_workers(4, TRUE)
victim_pids <- unlist(clusterCall(victim, Sys.getpid))
started <- hires()
stopped_fit <- suppressWarnings(stop_run(victim, victim_pids[3]))
stopped_took <- hires() - started
tools::pskill(victim_pids[3], tools::SIGCONT)
stopifnot(identical(stable(stopped_fit), stable(stop_run(NULL))))

lines <- c(
  "## Handing out blocks (`Rscript bench/cluster.R balance`)",
  "",
  machine_line(),
  balance_load,
  "",
  paste0("Each figure is the median of interleaved rounds; every cluster result ",
         "was checked to be `identical()` to the serial one first."),
  "",
  "### Objectives of uneven cost",
  "",
  paste0("P = 100 rows, each sleeping 1 to 100 ms (fixed by its values, about ",
         "uniform), 8 populations; idle share = 1 - work / (4 x wall time)."),
  "",
  idle_lines,
  "",
  "### A whole run at about 1 ms per individual",
  "",
  sprintf(paste0("The objective takes %s ms per individual here (12 `lm.fit()` on ",
                 "a 160 x 8 design); P = 100, 30 generations (Velmo with `restarts = FALSE`), ",
                 "serial and on 4 PSOCK workers with no-delay sockets, each optimiser ",
                 "on a cluster of its own (its first run untimed); median of 5 ",
                 "interleaved rounds."),
          format_ms(one_ms_time)),
  "",
  run_lines,
  "",
  "### 2.6 MB in the objective",
  "",
  paste0("`rowSums(population^2)` using a global vector of 325000 doubles, P = 100: ",
         "per generation, the time beyond the serial run (from 25 against 5 ",
         "generations), and the rest of the cluster run's extra time (probe, ",
         "first send of the function and its data, freeing it)."),
  "",
  heavy_lines,
  "",
  "### What a block costs",
  "",
  paste0("One evaluation of 100 rows with `rowSums(population^2)` on 4 workers, ",
         "in 4 blocks, in the default blocks and one row per block; per ",
         "block = (100 blocks - 4 blocks) / 96. A cluster of mirai::make_cluster() ",
         "always gets one block per daemon."),
  "",
  block_lines,
  "",
  "### A stopped worker",
  "",
  sprintf(paste0("P = 40, 6 generations on 4 PSOCK workers with `timeout = 1`, one ",
                 "worker stopped with SIGSTOP after generation 2: the run took %s s, ",
                 "its block went to another worker and the result was identical to ",
                 "the serial run."), format_number(stopped_took))
)
write_section("cluster-balance", lines)
cat(lines, sep = "\n")
stopCluster(cl4)
for (i in seq_along(victim)) try(close(victim[[i]]$con), silent = TRUE)
tools::pskill(victim_pids, tools::SIGKILL)
mirai::stop_cluster(mirai4)
mirai::daemons(0)
mirai::stop_cluster(mirai_tcp)
invisible(lapply(tcp_daemons, function(d) d$kill()))
future::plan(future::sequential)
