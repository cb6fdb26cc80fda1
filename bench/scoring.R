# Each individual scored once: how many rows a generation scores with the
# defaults against the rows it actually made new, and what that saves on an
# expensive objective against scoring every row every generation
# (`rescore = TRUE`, the way velmo() scored before), serial and on a
# 2-worker cluster, with the runs checked identical first.
#
# Run from the package root after installing Velmo:
#   Rscript bench/scoring.R
suppressPackageStartupMessages(library(Velmo))
if (!all(c("rescore", "objective", "lower") %in% names(formals(velmo)))) {
  stop("bench/scoring.R needs a velmo() with the `rescore`, `objective` and ",
       "`lower` arguments: install the current Velmo first.", call. = FALSE)
}
source(file.path("bench", "report.R"))
options(cli.progress_show_after = Inf)

# What a run leaves the same whether every row is rescored or not: all but
# the count of evaluations (and the time and call).
same_run <- function(a, b) {
  drop <- function(fit) {
    fit$history$evaluations <- NULL
    fit[c("best", "best_fitness", "best_generation", "history", "population",
          "fitness", "generations", "stopped", "seed_end")]
  }
  identical(drop(a), drop(b))
}

# ---- Rows scored per generation against the rows made new ----
# A run with rescore = TRUE hands the fitness the whole population each
# generation as replacement left it, before elitism: its rows that differ
# from the generation before's final population are the rows the
# generation made new. The same run with the defaults must score exactly
# that many, generation by generation.
set.seed(19)
shift <- stats::runif(10, -3, 3)
cases <- list(
  list(label = "built-in squared error, all_expression (500 genes), 100 generations",
       args = list(reference_data = Velmo::all_expression, generations = 100)),
  list(label = "shifted sphere in [-5.12, 5.12]^10, `fitness =`, 400 generations",
       args = list(lower = -5.12, upper = 5.12, length = 10, generations = 400,
                   fitness = function(x) rowSums(sweep(x, 2L, shift)^2))),
  list(label = "shifted Rastrigin in [-5.12, 5.12]^10, `objective =`, 400 generations",
       args = list(lower = -5.12, upper = 5.12, length = 10, generations = 400,
                   objective = function(x) {
                     z <- x - shift
                     10 * length(z) + sum(z^2 - 10 * cos(2 * pi * z))
                   }))
)

`%||%` <- function(a, b) if (is.null(a)) b else a
count_case <- function(case, seed = 1) {
  args <- c(case$args, progress = FALSE)
  # The rescored run, with every population it scores recorded.
  scored <- list()
  finals <- list()
  recorder <- args
  monitor <- function(state) {
    finals[[length(finals) + 1L]] <<- state$population
    TRUE
  }
  if (!is.null(args$objective)) {
    # One individual at a time: the population a generation scored is the
    # rows between two monitor calls.
    f <- args$objective
    rows <- list()
    recorder$objective <- function(x) {
      rows[[length(rows) + 1L]] <<- x
      f(x)
    }
    recorder$monitor <- function(state) {
      scored[[length(scored) + 1L]] <<- do.call(rbind, rows)
      rows <<- list()
      monitor(state)
    }
  } else {
    g <- args$fitness %||% function(x) {
      evaluate_fitness(args$reference_data, x)
    }
    recorder$fitness <- function(x) {
      scored[[length(scored) + 1L]] <<- x
      g(x)
    }
    recorder$monitor <- monitor
  }
  set.seed(seed)
  rescored <- do.call(velmo, c(recorder, rescore = TRUE))
  set.seed(seed)
  once <- do.call(velmo, args)
  stopifnot(same_run(once, rescored))
  new_rows <- vapply(seq_along(scored)[-1], function(g) {
    now <- scored[[g]]
    before <- finals[[g - 1L]]
    if (nrow(now) != nrow(before)) return(nrow(now))  # a restart: all new
    sum(rowSums(now != before) > 0)
  }, numeric(1))
  size <- vapply(scored, nrow, numeric(1))[-1]
  evaluations <- diff(once$history$evaluations)
  # A generation may score a row it did not change (an offspring equal to
  # the individual it overwrote), never fewer rows than it changed.
  stopifnot(all(evaluations >= new_rows))
  list(label = case$label, generations = length(evaluations),
       population = paste(unique(size), collapse = ", "),
       restarts = sum(once$history$restart),
       evaluations = mean(evaluations), new_rows = mean(new_rows),
       equal = sum(evaluations == new_rows),
       # The replacement's distinct rows expected at population 100 with 100
       # rows replaced, for comparison.
       share_saved = 1 - sum(evaluations) / sum(size),
       total = once$evaluations, total_rescored = rescored$evaluations)
}
counts <- lapply(cases, count_case)
expected_distinct <- 100 * (1 - (1 - 1 / 100)^100)
count_table <- data.frame(
  run = vapply(counts, `[[`, "", "label"),
  `population size` = vapply(counts, `[[`, "", "population"),
  restarts = vapply(counts, `[[`, 0, "restarts"),
  `evaluations per generation` = format_number(vapply(counts, `[[`, 0, "evaluations"), 4),
  `new rows per generation` = format_number(vapply(counts, `[[`, 0, "new_rows"), 4),
  `generations equal` = sprintf("%d of %d", vapply(counts, `[[`, 0, "equal"),
                                vapply(counts, `[[`, 0, "generations")),
  `saved against rescoring` = format_percent(vapply(counts, `[[`, 0, "share_saved"), 1),
  `evaluations in all, once / rescored` = paste(
    format(vapply(counts, `[[`, 0, "total"), big.mark = ","),
    format(vapply(counts, `[[`, 0, "total_rescored"), big.mark = ","), sep = " / "),
  check.names = FALSE
)
print(count_table, row.names = FALSE)

# ---- An expensive objective: each individual scored once against all ----
# Busy work of about 5 ms per individual, deterministic, with the value of
# a shifted sphere in 8 dimensions, so that the runs are the same whatever
# the work costs.
busy <- function(reps) {
  s <- 0
  v <- seq_len(64) / 64
  for (i in seq_len(reps)) s <- s + sum(sin(v * i))
  s
}
make_objective <- function(reps) {
  force(reps)
  target <- c(1.3, -2.1, 0.4, 3.3, -0.7, 2.2, -3.9, 0.9)
  function(x) {
    busy(reps)
    sum((x - target)^2)
  }
}
calibrate <- function(ms) {
  reps <- 1000
  for (round in 1:3) {
    took <- stats::median(vapply(1:20, function(i) {
      started <- bench::hires_time()
      busy(reps)
      as.double(bench::hires_time() - started)
    }, numeric(1)))
    reps <- round(reps * ms / 1e3 / took)
  }
  reps
}
reps <- calibrate(5)
objective <- make_objective(reps)
per_individual <- stats::median(vapply(1:50, function(i) {
  started <- bench::hires_time()
  objective(rep(0, 8))
  as.double(bench::hires_time() - started)
}, numeric(1)))
generations <- 20
run <- function(rescore, cluster = NULL, f = objective) {
  set.seed(1)
  velmo(objective = f, lower = -5, upper = 5, length = 8, generations = generations,
        rescore = rescore, cluster = cluster, progress = FALSE)
}

# A 2-worker cluster on sockets that send at once.
old <- options(socketOptions = "no-delay")
cluster <- parallel::makePSOCKcluster(
  2, rscript_args = c("-e", shQuote("options(socketOptions = 'no-delay')")))
options(old)
invisible(parallel::clusterCall(cluster, function() {
  suppressPackageStartupMessages(library(Velmo))
  NULL
}))

# Identical first, on a cheap copy of the same objective.
cheap <- make_objective(1)
checks <- list(serial = run(FALSE, f = cheap), serial_rescored = run(TRUE, f = cheap),
               cluster = run(FALSE, cluster, f = cheap),
               cluster_rescored = run(TRUE, cluster, f = cheap))
stopifnot(vapply(checks[-1], same_run, logical(1), checks$serial))

fits <- list()
exprs <- list(
  once = quote(fits$once <- run(FALSE)),
  rescored = quote(fits$rescored <- run(TRUE)),
  cluster_once = quote(fits$cluster_once <- run(FALSE, cluster)),
  cluster_rescored = quote(fits$cluster_rescored <- run(TRUE, cluster))
)
rounds <- 3
times <- time_rounds(exprs, rounds = rounds)
parallel::stopCluster(cluster)
# And the timed runs too.
stopifnot(vapply(fits[-1], same_run, logical(1), fits$once))
ratio <- function(slow, fast) stats::median(times[, slow] / times[, fast])
timing <- data.frame(
  setup = c("serial", "2 workers, no-delay sockets"),
  `rescore = TRUE s` = format_number(c(stats::median(times[, "rescored"]),
                                       stats::median(times[, "cluster_rescored"]))),
  `defaults s` = format_number(c(stats::median(times[, "once"]),
                                 stats::median(times[, "cluster_once"]))),
  `evaluations, rescore = TRUE / defaults` = paste(
    c(fits$rescored$evaluations, fits$cluster_rescored$evaluations),
    c(fits$once$evaluations, fits$cluster_once$evaluations), sep = " / "),
  speedup = format_ratio(c(ratio("rescored", "once"),
                           ratio("cluster_rescored", "cluster_once"))),
  check.names = FALSE
)
print(timing, row.names = FALSE)

write_section("scoring", c(
  "## Each individual scored once",
  "",
  paste(
    "`Rscript bench/scoring.R`. With the defaults a generation scores only",
    "the rows replacement wrote; `rescore = TRUE` scores every row every",
    "generation, as velmo() did before. Each run below was made twice from",
    "`set.seed(1)`, with the defaults and with `rescore = TRUE`, and checked",
    "`identical()` in its best individual and fitness, history (but for its",
    "`evaluations` column), final population and fitness, generations, stop",
    "rule and generator state. The rescored run records every population it",
    "scores, as replacement left it before elitism; its rows that differ from",
    "the generation before's final population are the rows the generation",
    "made new. `evaluations per generation` is the mean of the differences",
    "of the defaults' `history$evaluations` (generation 0 left out), `new",
    "rows per generation` the mean of those new rows, `generations equal`",
    "the generations where the two agree, and `saved` the share of",
    "evaluations the defaults save against rescoring every row. Where the",
    "two differ, the generation scored more rows than it changed (never",
    "fewer, checked): an offspring equal to the individual it overwrote, as",
    "two equal parents with no gene mutated make in a converged population,",
    "is scored as a new row.",
    sprintf(paste(
      "At population 100 with 100 rows replaced, replacement's uniform",
      "targets hit %s distinct rows on average; elitism's 5 rows are not",
      "scored again."), format_number(expected_distinct, 3))),
  "",
  markdown_table(count_table),
  "",
  sprintf(paste(
    "**An objective of %s ms per individual** (busy work of R arithmetic",
    "calibrated in this run, then a shifted sphere in 8 dimensions, given as",
    "`objective =`), `velmo(objective = f, lower = -5, upper = 5, length = 8,",
    "generations = %d)` with the other defaults from `set.seed(1)`: the run's",
    "time, the median of %d interleaved rounds, with the defaults and with",
    "`rescore = TRUE`, serial and on a 2-worker PSOCK cluster (no-delay",
    "sockets, Velmo loaded on the workers, started once). Every run, on a",
    "cheap copy of the objective before timing and the timed runs after,",
    "was `identical()` to the serial run with the defaults, as above.",
    "`speedup` is the median of the ratios round by round (target: at least",
    "1.4x serial)."),
    format_number(per_individual * 1e3, 3), generations, rounds),
  "",
  markdown_table(timing),
  "",
  paste(machine_line(), cpu_flags_line())
))
