# The steady schedule, velmo(schedule = "steady"), against the generational
# one on 4 local PSOCK workers (no-delay sockets) with objectives whose time
# varies from point to point (section "steady" of bench/README.md):
# - the idle share of the workers, with rows sleeping 1 to 100 ms (fixed by
#   their values, about uniform, as `bench/cluster.R balance` has them):
#   1 - work / (4 x wall time) over whole velmo() calls, cluster set-up
#   included, the work being the sleeps the workers logged;
# - quality at equal wall time: three problems of bench/suite.R (d = 10),
#   each evaluation sleeping 1 to 100 ms the same way, both schedules
#   stopped by a monitor once `budgets` seconds have passed; the error is
#   that of the best individual of the last generation recorded within the
#   budget, so a generation that ends after it does not count.
# Both schedules run interleaved, seed by seed, in one R session. Run from
# the package root after installing, with the workers on a few cores:
#   taskset -c 9,10 Rscript bench/steady.R
suppressPackageStartupMessages({
  library(Velmo)
  library(parallel)
})
source(file.path("bench", "report.R"))
source(file.path("bench", "suite.R"))

load_at_start <- paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")
libs <- paste(.libPaths(), collapse = .Platform$path.sep)
workers <- 4L
cl <- withr::with_envvar(c(R_LIBS = libs), withr::with_options(
  list(socketOptions = "no-delay"),
  makePSOCKcluster(workers, rscript_args = c("-e", shQuote("options(socketOptions = 'no-delay')")))
))
on.exit(stopCluster(cl), add = TRUE)

# Each worker logs the milliseconds it slept, to a file of its own.
logs <- tempfile("steady-logs")
dir.create(logs)
uneven_ms <- function(x) 1 + 99 * ((sum(abs(x)) * 7919) %% 1)
sleeping <- function(f, logs) {
  force(f)
  force(logs)
  function(x) {
    ms <- uneven_ms(x)
    Sys.sleep(ms / 1000)
    cat(ms, "\n", file = file.path(logs, Sys.getpid()), append = TRUE)
    f(x)
  }
}
environment(uneven_ms) <- globalenv()
environment(sleeping) <- globalenv()
work_done <- function() {
  files <- list.files(logs, full.names = TRUE)
  total <- sum(vapply(files, function(f) sum(scan(f, quiet = TRUE)), numeric(1)))
  unlink(files)
  total / 1000
}

# --- Idle share ----------------------------------------------------------
idle_rounds <- 5L
size <- 100L
generations <- 10L
bowl <- sleeping(function(x) sum(x^2), logs)
idle_run <- function(schedule, seed) {
  work_done()
  set.seed(seed)
  started <- as.double(bench::hires_time())
  fit <- velmo(objective = bowl, lower = rep(0, 5), upper = rep(1, 5),
               population_size = size, generations = generations, cluster = cl,
               schedule = schedule, progress = FALSE)
  wall <- as.double(bench::hires_time()) - started
  work <- work_done()
  c(idle = 1 - work / (workers * wall), wall = wall, evaluations = fit$evaluations)
}
schedules <- c("generations", "steady")
# The workers' first run loads what they compute with; it is not counted.
for (s in schedules) idle_run(s, 0)
idle <- lapply(schedules, function(s) NULL)
names(idle) <- schedules
for (round in seq_len(idle_rounds)) {
  for (s in sample(schedules)) idle[[s]] <- rbind(idle[[s]], idle_run(s, round))
}
idle_lines <- c(
  "| schedule | evaluations | wall s | idle share of 4 workers (median, range) |",
  "| --- | --- | --- | --- |",
  vapply(schedules, function(s) {
    x <- idle[[s]]
    sprintf("| `schedule = \"%s\"` | %d | %s | %s (%s to %s) |", s,
            as.integer(stats::median(x[, "evaluations"])),
            format_number(stats::median(x[, "wall"])),
            format_percent(stats::median(x[, "idle"]), 1),
            format_percent(min(x[, "idle"]), 1), format_percent(max(x[, "idle"]), 1))
  }, character(1))
)
print(idle)

# --- Quality at equal wall time ------------------------------------------
budgets <- c(20, 60)
seeds <- 1:3
chosen <- c("ellipsoid_d10", "rosenbrock_d10", "rastrigin_d10")
problems <- bench_suite(10L, fitting = FALSE)[chosen]
quality_run <- function(problem, schedule, seed, budget) {
  objective <- sleeping(problem$f, logs)
  seen <- list()
  started <- as.double(bench::hires_time())
  set.seed(seed)
  fit <- velmo(objective = objective, lower = problem$lower, upper = problem$upper,
               population_size = 40, generations = 1e6, cluster = cl,
               schedule = schedule, progress = FALSE,
               monitor = function(state) {
                 now <- as.double(bench::hires_time()) - started
                 seen[[length(seen) + 1L]] <<- c(now, state$best_fitness, state$evaluations)
                 now < budget
               })
  work_done()
  seen <- do.call(rbind, seen)
  within <- seen[seen[, 1] <= budget, , drop = FALSE]
  last <- within[nrow(within), ]
  c(error = last[[2]] - problem$fopt, evaluations = last[[3]])
}
quality <- list()
for (budget in budgets) {
  for (seed in seeds) {
    for (name in chosen) {
      for (s in sample(schedules)) {
        quality[[length(quality) + 1L]] <- data.frame(
          problem = name, budget = budget, schedule = s, seed = seed,
          t(quality_run(problems[[name]], s, seed, budget))
        )
      }
    }
  }
}
quality <- do.call(rbind, quality)
print(quality)
quality_lines <- c(
  sprintf(paste0("| problem | wall s | schedule | median error | errors (seeds %s) | ",
                 "median evaluations | steady better in |"),
          paste(range(seeds), collapse = " to ")),
  "| --- | --- | --- | --- | --- | --- | --- |"
)
short <- function(x) trimws(format_number(x))
for (name in chosen) {
  for (budget in budgets) {
    here <- quality[quality$problem == name & quality$budget == budget, ]
    g <- here[here$schedule == "generations", ]
    a <- here[here$schedule == "steady", ]
    g <- g[order(g$seed), ]
    a <- a[order(a$seed), ]
    wins <- sprintf("%d of %d seeds", sum(a$error < g$error), nrow(a))
    for (s in schedules) {
      x <- if (s == "steady") a else g
      quality_lines <- c(quality_lines, sprintf(
        "| %s | %g | `\"%s\"` | %s | %s | %d | %s |", name, budget, s,
        short(stats::median(x$error)), paste(short(x$error), collapse = ", "),
        as.integer(stats::median(x$evaluations)), if (s == "steady") wins else ""))
    }
  }
}

write_section("steady", c(
  "## The steady schedule against generations (`bench/steady.R`)",
  "",
  machine_line(),
  sprintf("Load average when the run started: %s. The script ran under `taskset -c 9,10`, its 4 PSOCK workers (no-delay sockets) with it; both schedules interleaved in one session.", load_at_start),
  "",
  "### Idle share with objectives of 1 to 100 ms",
  "",
  sprintf(paste0("5 genes in [0, 1], P = %d, %d generations (with the default ",
                 "`num_replaced`, a steady generation is P arrivals, a bred one ",
                 "scores about 63%% of P distinct rows), each row sleeping 1 to 100 ms ",
                 "fixed by its values; idle share = 1 - work / (4 x wall time) over the ",
                 "whole velmo() call (probe, first population, release included), ",
                 "%d rounds."), size, generations, idle_rounds),
  "",
  idle_lines,
  "",
  "### Quality at equal wall time",
  "",
  sprintf(paste0("Three problems of bench/suite.R at d = 10, each evaluation ",
                 "sleeping 1 to 100 ms (fixed by the point) before the problem's ",
                 "value; P = 40, otherwise the defaults (restarts on for ",
                 "generations; the steady schedule makes none); stopped by a monitor ",
                 "once the wall time (%s s) has passed; error = best value of the ",
                 "last generation recorded within it less the optimum; seeds %s, ",
                 "both schedules interleaved seed by seed."),
          paste(budgets, collapse = " or "), paste(range(seeds), collapse = " to ")),
  "",
  quality_lines
))
