# Velmo against the derivative-free optimisers of other R packages on the
# suite of bench/suite.R, every method counted by the wrapper of
# bench/peers.R and given the same budget of evaluations.
#
#   Rscript bench/compare.R [options]
#
#   --dims=2,10,30        dimensions of the classic functions (the fitting
#                         problems come with 10)
#   --problems=a,b        only problems whose name or function is listed
#   --split=tune|report   only that part of the suite
#   --methods=Velmo,GA    only these methods (default: all that are installed)
#   --seeds=1:20          seeds, as an R expression
#   --budget=10000        evaluations per dimension
#   --cores=6             processes (parallel::mclapply; at most 6)
#   --max-seconds=900     wall-clock limit of one run
#   --velmo="population_size = 50, elitism = 2"
#                         arguments passed on to velmo()
#   --label=NAME          store these Velmo runs as "Velmo NAME", to compare
#                         settings with the default
#   --quick               seeds 1:3, budget 1000 per dimension, d = 2 and 10;
#                         results go to bench/results/quick.csv only
#   --skip-stored         leave out the runs already in the store
#   --report-only         no runs: rewrite the README section from the
#                         stored runs
#   --collect=DIR         no runs: store the runs that an interrupted
#                         invocation left in DIR (bench/results/partial-<time>)
#   --no-report           runs only
#
# The peers are benchmark contenders only: they are installed with
# install.packages() into a library on R_LIBS, never made dependencies.
# Every run is one process forked afresh from this one, with set.seed(seed)
# before the method starts. Each run's record goes to bench/results/: all
# of them, as R keeps them, in runs-<time>.rds (not committed), and one
# line each in runs.csv, where a later run of the same method, problem,
# seed and budget replaces an earlier one; the README section is made from
# runs.csv, the runs at the default budget of the methods of bench/peers.R.
source(file.path("bench", "report.R"))
source(file.path("bench", "suite.R"))
source(file.path("bench", "peers.R"))

parse_args <- function(args) {
  options <- list(dims = c(2L, 10L, 30L), problems = NULL, split = NULL,
                  methods = NULL, seeds = 1:20, budget = 1e4, cores = 6L,
                  max_seconds = 900, velmo = "", label = "", quick = FALSE,
                  report = TRUE, runs = TRUE, collect = NULL,
                  skip_stored = FALSE)
  for (arg in args) {
    key <- sub("^--([^=]+).*$", "\\1", arg)
    value <- if (grepl("=", arg)) sub("^[^=]+=", "", arg) else NA_character_
    split_list <- function(x) strsplit(x, ",", fixed = TRUE)[[1]]
    switch(key,
      dims = options$dims <- as.integer(split_list(value)),
      problems = options$problems <- split_list(value),
      split = options$split <- value,
      methods = options$methods <- split_list(value),
      seeds = options$seeds <- as.integer(eval(parse(text = value), baseenv())),
      budget = options$budget <- as.numeric(value),
      cores = options$cores <- as.integer(value),
      `max-seconds` = options$max_seconds <- as.numeric(value),
      velmo = options$velmo <- value,
      label = options$label <- value,
      quick = options$quick <- TRUE,
      `report-only` = options$runs <- FALSE,
      `skip-stored` = options$skip_stored <- TRUE,
      collect = {
        options$collect <- value
        options$runs <- FALSE
      },
      `no-report` = options$report <- FALSE,
      stop("unknown option ", arg, call. = FALSE)
    )
  }
  if (options$quick) {
    options$seeds <- 1:3
    options$budget <- 1e3
    options$dims <- intersect(options$dims, c(2L, 10L))
    options$report <- FALSE
  }
  options$cores <- max(1L, min(6L, options$cores, parallel::detectCores()))
  options
}

options <- parse_args(commandArgs(trailingOnly = TRUE))
default_budget <- 1e4
results_dir <- file.path("bench", "results")
dir.create(results_dir, showWarnings = FALSE)
store <- file.path(results_dir, if (options$quick) "quick.csv" else "runs.csv")

# ---- Runs ------------------------------------------------------------------

suite <- bench_suite()
# A dimension selects the problems that count with it (the fits with 10).
problems <- Filter(function(p) p$group %in% sprintf("d%d", options$dims), suite)
if (!is.null(options$problems)) {
  keep <- names(problems) %in% options$problems |
    vapply(problems, `[[`, character(1), "function") %in% options$problems
  problems <- problems[keep]
}
if (!is.null(options$split)) {
  problems <- problems[vapply(problems, `[[`, character(1), "split") == options$split]
}

wanted <- if (is.null(options$methods)) names(methods) else options$methods
unknown <- setdiff(wanted, names(methods))
if (length(unknown)) stop("unknown methods: ", paste(unknown, collapse = ", "), call. = FALSE)
runnable <- available_methods(wanted)
if (length(setdiff(wanted, runnable))) {
  message("not installed, skipped: ", paste(setdiff(wanted, runnable), collapse = ", "))
}
for (package in unique(method_packages[runnable])) loadNamespace(package)
velmo_args <- eval(parse(text = sprintf("list(%s)", options$velmo)), globalenv())
velmo_name <- if (nzchar(options$label)) paste("Velmo", options$label) else "Velmo"

jobs <- expand.grid(method = runnable, problem = names(problems),
                    seed = options$seeds, stringsAsFactors = FALSE)
if (options$runs && nrow(jobs)) {
  jobs$d <- vapply(problems[jobs$problem], `[[`, integer(1), "d")
  if (options$skip_stored && file.exists(store)) {
    stored <- utils::read.csv(store, stringsAsFactors = FALSE)
    key <- paste(stored$method, stored$problem, stored$seed, stored$budget)
    wanted_key <- paste(ifelse(jobs$method == "Velmo", velmo_name, jobs$method), jobs$problem,
                        jobs$seed, options$budget * jobs$d)
    jobs <- jobs[!wanted_key %in% key, ]
  }
  # Seed by seed, so that an interrupted invocation leaves whole seeds;
  # within a seed the slowest first, so that the processes stay busy.
  slow <- c(GA = 4, `GA tuned` = 3, ISRES = 2, DEoptim = 2, `DEoptim tuned` = 2, pso = 2)
  cost <- jobs$d * ifelse(is.na(slow[jobs$method]), 1, slow[jobs$method])
  jobs <- jobs[order(jobs$seed, -cost), ]
  message(sprintf("%d runs: %d methods x %d problems x %d seeds on %d processes",
                  nrow(jobs), length(runnable), length(problems),
                  length(options$seeds), options$cores))
  started <- proc.time()[["elapsed"]]
  # Each record is saved as soon as its run ends, so that an interrupted
  # invocation loses only the runs under way (see --collect).
  partial <- file.path(results_dir, sprintf("partial-%s", format(Sys.time(), "%Y%m%d-%H%M%S")))
  dir.create(partial)
  message("records of finished runs go to ", partial)
  records <- parallel::mclapply(seq_len(nrow(jobs)), function(i) {
    job <- jobs[i, ]
    problem <- problems[[job$problem]]
    budget <- options$budget * problem$d
    record <- if (job$method == "Velmo") {
      do.call(run_velmo, c(list(problem, budget, job$seed), velmo_args,
                           list(max_seconds = options$max_seconds)))
    } else {
      run_method(job$method, problem, budget, job$seed,
                 max_seconds = options$max_seconds)
    }
    if (job$method == "Velmo") record$method <- velmo_name
    message(sprintf("%-14s %-20s seed %2d  error %-10.3g %6.1f s  %s",
                    record$method, record$problem, record$seed, record$error,
                    record$seconds, record$status))
    saveRDS(record, file.path(partial, sprintf("%05d.rds", i)))
    record
  }, mc.cores = options$cores, mc.preschedule = FALSE)
  elapsed <- proc.time()[["elapsed"]] - started
  crashed <- vapply(records, function(r) !is.list(r) || inherits(r, "try-error"), logical(1))
  if (any(crashed)) {
    message(sum(crashed), " runs failed in their process: ",
            paste(unique(paste(jobs$method[crashed], jobs$problem[crashed])), collapse = "; "))
  }
  records <- records[!crashed]
}
if (!is.null(options$collect)) {
  records <- lapply(list.files(options$collect, pattern = "[.]rds$", full.names = TRUE),
                    readRDS)
  jobs <- NULL
  elapsed <- NA_real_
  message(length(records), " records collected from ", options$collect)
}
if (exists("records") && length(records)) {
  stamp <- format(Sys.time(), "%Y%m%d-%H%M%S")
  saveRDS(list(options = options, jobs = jobs, records = records, elapsed = elapsed,
               machine = machine_line()),
          file.path(results_dir, sprintf("runs-%s.rds", stamp)))
  columns <- c("method", "problem", "d", "seed", "budget", "error",
               "evaluations", "seconds", "status", "at_1pc", "at_10pc",
               "at_50pc", "floor_share")
  fresh <- do.call(rbind, lapply(records, function(r) {
    r <- r[intersect(columns, names(r))]
    for (missing_column in setdiff(columns, names(r))) r[[missing_column]] <- NA
    as.data.frame(r[columns], stringsAsFactors = FALSE)
  }))
  fresh$cores <- options$cores
  if (file.exists(store)) {
    old <- utils::read.csv(store, stringsAsFactors = FALSE)
    key <- function(x) paste(x$method, x$problem, x$seed, x$budget)
    old <- old[!key(old) %in% key(fresh), intersect(names(old), names(fresh)), drop = FALSE]
    fresh <- rbind(old, fresh[names(old)])
  }
  fresh$error <- signif(fresh$error, 6)
  for (column in c("at_1pc", "at_10pc", "at_50pc", "seconds", "floor_share")) {
    fresh[[column]] <- signif(fresh[[column]], 3)
  }
  fresh <- fresh[order(fresh$problem, fresh$method, fresh$seed), ]
  utils::write.csv(fresh, store, row.names = FALSE)
  message(sprintf("%d runs in %.0f s on %d processes; stored in %s",
                  length(records), elapsed, options$cores, store))
  if (exists("partial")) unlink(partial, recursive = TRUE)
}

# ---- Summaries -------------------------------------------------------------

# Errors below this count as solved and tie with each other.
solved <- 1e-8

load_runs <- function(budget = default_budget) {
  runs <- utils::read.csv(store, stringsAsFactors = FALSE)
  runs <- runs[runs$budget == budget * runs$d, ]
  runs <- runs[runs$problem %in% names(suite), ]
  runs$group <- vapply(suite[runs$problem], `[[`, character(1), "group")
  runs$split <- vapply(suite[runs$problem], `[[`, character(1), "split")
  runs$floored <- pmax(runs$error, solved)
  runs
}

# Per problem and method: quartiles of the error and the median time.
cell_summary <- function(runs) {
  cells <- unique(runs[, c("problem", "d", "group", "split", "method")])
  stats <- t(mapply(function(problem, method) {
    keep <- runs$problem == problem & runs$method == method
    q <- stats::quantile(runs$error[keep], c(0.25, 0.5, 0.75), names = FALSE)
    c(q1 = q[1], median = q[2], q3 = q[3], runs = sum(keep),
      seconds = stats::median(runs$seconds[keep]),
      floor_share = stats::median(runs$floor_share[keep]))
  }, cells$problem, cells$method))
  cbind(cells, stats, row.names = NULL)
}

# Ranks of the methods' medians (floored at `solved`) on each problem,
# among `among`; ties share their mean rank.
problem_ranks <- function(cells, among) {
  cells <- cells[cells$method %in% among, ]
  do.call(rbind, lapply(split(cells, cells$problem), function(x) {
    x$rank <- rank(signif(pmax(x$median, solved), 6), ties.method = "average")
    x
  }))
}

mean_ranks <- function(ranked, among) {
  groups <- c("d2", "d10", "d30")
  groups <- groups[groups %in% ranked$group]
  table <- data.frame(method = among)
  for (g in groups) {
    table[[sprintf("%s (%d)", g, length(unique(ranked$problem[ranked$group == g])))]] <-
      vapply(among, function(m) mean(ranked$rank[ranked$group == g & ranked$method == m]),
             numeric(1))
  }
  for (s in c("tune", "report")) {
    keep <- ranked$split == s
    table[[sprintf("%s (%d)", s, length(unique(ranked$problem[keep])))]] <-
      vapply(among, function(m) mean(ranked$rank[keep & ranked$method == m]), numeric(1))
  }
  table[["all"]] <- vapply(among, function(m) mean(ranked$rank[ranked$method == m]), numeric(1))
  table[order(table$all), ]
}

# Wilcoxon rank-sum tests of a method against each other one, problem by
# problem, at the 5% level on errors floored at `solved`: a win where the
# method's errors are significantly lower.
wilcoxon_record <- function(runs, method, others) {
  do.call(rbind, lapply(others, function(other) {
    outcome <- vapply(unique(runs$problem), function(problem) {
      a <- runs$floored[runs$method == method & runs$problem == problem]
      b <- runs$floored[runs$method == other & runs$problem == problem]
      if (!length(a) || !length(b)) return(NA_character_)
      if (all(c(a, b) == a[1])) return("tie")
      p <- suppressWarnings(stats::wilcox.test(a, b, exact = FALSE)$p.value)
      if (is.na(p) || p >= 0.05) "tie" else if (stats::median(a) < stats::median(b)) {
        "win"
      } else if (stats::median(a) > stats::median(b)) {
        "loss"
      } else if (mean(rank(c(a, b))[seq_along(a)]) < mean(rank(c(a, b))[-seq_along(a)])) {
        "win"
      } else {
        "loss"
      }
    }, character(1))
    groups <- vapply(unique(runs$problem), function(p) runs$group[runs$problem == p][1], "")
    data.frame(peer = other, t(vapply(c("d2", "d10", "d30", "all"), function(g) {
      keep <- !is.na(outcome) & (g == "all" | groups == g)
      if (!any(keep)) return("")
      sprintf("%d-%d-%d", sum(outcome[keep] == "win"), sum(outcome[keep] == "tie"),
              sum(outcome[keep] == "loss"))
    }, character(1))), check.names = FALSE)
  }))
}

# Problems on which a method's median is more than 100 times the best
# method's (both floored at `solved`).
hundredfold <- function(cells, among) {
  cells <- cells[cells$method %in% among, ]
  best <- tapply(pmax(cells$median, solved), cells$problem, min)
  cells$ratio <- pmax(cells$median, solved) / best[cells$problem]
  cells[cells$ratio > 100, c("problem", "method", "median", "ratio")]
}

print_variant_summary <- function(runs, cells, variants) {
  # For tuning: each variant's median beside the best peer's, and its rank.
  for (variant in variants) {
    among <- unique(c(intersect(names(methods)[-1], unique(runs$method)), variant))
    ranked <- problem_ranks(cells, among)
    x <- ranked[ranked$method == variant, ]
    best_peer <- vapply(x$problem, function(p) {
      others <- ranked[ranked$problem == p & ranked$method != variant, ]
      if (!nrow(others)) NA_real_ else min(others$median)
    }, numeric(1))
    shown <- data.frame(problem = x$problem, median = format_number(x$median),
                        best_peer = format_number(best_peer),
                        rank = x$rank, of = length(among))
    cat("\n", variant, " against the peers stored in ", store, ":\n", sep = "")
    print(shown[order(x$group, x$problem), ], row.names = FALSE)
    cat(sprintf("mean rank %.2f (%s)\n", mean(x$rank),
                paste(sprintf("%s %.2f", names(tapply(x$rank, x$group, mean)),
                              tapply(x$rank, x$group, mean)), collapse = ", ")))
  }
}

if (file.exists(store)) {
  runs <- load_runs(if (options$quick) 1e3 else default_budget)
  cells <- cell_summary(runs)
  if (exists("records") && length(records)) {
    ran <- unique(vapply(records, `[[`, character(1), "method"))
    print_variant_summary(runs, cells, intersect(ran, grep("^Velmo", ran, value = TRUE)))
  }
}

# ---- README ----------------------------------------------------------------

if (options$report && file.exists(store)) {
  among <- intersect(names(methods), unique(runs$method))
  runs <- runs[runs$method %in% among, ]
  cells <- cells[cells$method %in% among, ]
  ranked <- problem_ranks(cells, among)
  problem_order <- intersect(names(suite), unique(runs$problem))
  utils::write.csv(
    transform(cells, q1 = signif(q1, 4), median = signif(median, 4), q3 = signif(q3, 4),
              seconds = signif(seconds, 3), floor_share = signif(floor_share, 3)),
    file.path(results_dir, "summary.csv"), row.names = FALSE)

  wide <- function(value) {
    table <- data.frame(problem = problem_order)
    for (m in among) {
      table[[m]] <- vapply(problem_order, function(p) {
        x <- cells[cells$problem == p & cells$method == m, ]
        if (!nrow(x)) "" else value(x)
      }, character(1))
    }
    table
  }
  medians <- wide(function(x) format_number(x$median))
  quartiles <- wide(function(x) paste(format_number(x$q1, 2), "to", format_number(x$q3, 2)))
  rank_table <- mean_ranks(ranked, among)
  rank_table[-1] <- lapply(rank_table[-1], function(x) sprintf("%.2f", x))
  times <- data.frame(method = among)
  for (g in c("d2", "d10", "d30")) {
    if (!any(cells$group == g)) next
    times[[paste(g, "median s per run")]] <- vapply(among, function(m) {
      format_number(stats::median(runs$seconds[runs$method == m & runs$group == g]))
    }, character(1))
  }
  times[["core-hours, all runs"]] <- vapply(among, function(m) {
    format_number(sum(runs$seconds[runs$method == m]) / 3600)
  }, character(1))
  velmo_present <- "Velmo" %in% among
  wilcoxon <- if (velmo_present) wilcoxon_record(runs, "Velmo", setdiff(among, "Velmo"))
  far <- hundredfold(cells, among)
  far <- far[order(match(far$problem, problem_order)), ]
  far_counts <- vapply(among, function(m) sum(far$method == m), integer(1))
  floor_table <- if (velmo_present) {
    x <- cells[cells$method == "Velmo", c("problem", "floor_share")]
    x <- x[order(match(x$problem, problem_order)), ]
    x[!is.na(x$floor_share), ]
  }
  core_hours <- sum(runs$seconds) / 3600
  seed_text <- function(seeds) {
    seeds <- sort(unique(seeds))
    if (length(seeds) > 1 && all(diff(seeds) == 1)) {
      sprintf("seeds %d to %d", min(seeds), max(seeds))
    } else {
      paste("seeds", paste(seeds, collapse = ", "))
    }
  }
  groups_run <- intersect(c("d2", "d10", "d30"), unique(runs$group))
  describe_groups <- paste(vapply(groups_run, function(g) {
    sprintf("%s: %d problems, %s", g, length(unique(runs$problem[runs$group == g])),
            seed_text(runs$seed[runs$group == g]))
  }, ""), collapse = "; ")

  lines <- c(
    "## Velmo against derivative-free optimisers",
    "",
    paste(
      "`Rscript bench/compare.R` (peers installed with `install.packages()` into a",
      "library on `R_LIBS`; `--help` lines at the top of the script). The suite is",
      "`bench/suite.R`: the classic functions as the CEC 2014 and 2017 suites define",
      "them on [-100, 100]^d, each shifted to an optimum drawn uniformly from",
      "[-80, 80]^d with a fixed seed (never the centre, never a grid point),",
      "scaled as CEC scales it, and, all but sphere, Schwefel 1.2 and Schwefel",
      "2.26, rotated by a random orthogonal matrix (QR of a seeded Gaussian",
      "matrix); plus three fitting problems: a double logistic curve with a trend",
      "(8 parameters, least squares on 74 noisy points), three overlapping",
      "Gaussian peaks (9 parameters, 201 points) and the 5-atom Lennard-Jones",
      "cluster (15 coordinates in [-2, 2]). The error is the best value found",
      "minus the optimum's value (for the curve fits the best value known, from a",
      "local polish started at the generating parameters)."),
    "",
    paste(
      sprintf("Every method gets %s evaluations per dimension, counted by one wrapper",
              format(default_budget, big.mark = ",")),
      "(`counter()` in `bench/peers.R`) as rows scored, whichever way the method",
      "calls the objective; the wrapper keeps the best value among the first",
      "budget rows and stops a method that asks for more. Settings, each the",
      "fairest a user of the package would write: GA `ga(type = \"real-valued\")`",
      "with its defaults, and \"GA tuned\" with its local search (`optim = TRUE`);",
      "DEoptim with its defaults (NP = 10 d), and \"DEoptim tuned\" with strategy",
      "6 (JADE's current-to-p-best, p = 0.2, c = 0.1); `cmaes::cma_es` on the box",
      "mapped to [0, 1]^d from a random start with sigma 0.3, restarted with its",
      "population doubled while budget remains (IPOP); `pso::psoptim` (SPSO 2007)",
      "with `maxf` the budget; nloptr's CRS2 (`NLOPT_GN_CRS2_LM`) and ISRES",
      "(`NLOPT_GN_ISRES`) with `maxeval` the budget and their tolerances off;",
      "GenSA with `max.call` the budget. Velmo: `run_velmo()` in `bench/peers.R`.",
      sprintf("%s. Runs in processes of their own, %d at a time.",
              describe_groups, max(runs$cores))),
    "",
    paste(
      "Tuning is allowed on the problems marked \"tune\" (sphere, Schwefel 1.2,",
      "Rosenbrock, Rastrigin at every dimension and the double logistic fit),",
      "not on the others. The curve fits and the cluster count with d = 10.",
      sprintf("Errors below %g count as solved (ties) in the ranks and tests.", solved)),
    "",
    "### Mean rank of the median error (1 is best; number of problems in brackets)",
    "",
    markdown_table(rank_table),
    "",
    "### Median error",
    "",
    markdown_table(medians),
    "",
    "### Quartiles of the error (25% to 75%)",
    "",
    markdown_table(quartiles),
    ""
  )
  if (velmo_present) {
    lines <- c(lines,
      "### Velmo against each peer: Wilcoxon wins-ties-losses over the problems",
      "",
      "Rank-sum test on the seeds' errors at the 5% level, problem by problem.",
      "",
      markdown_table(wilcoxon),
      "")
  }
  lines <- c(lines,
    "### Medians more than 100 times the best method's",
    "",
    paste(sprintf("%s %d", among, far_counts), collapse = ", "),
    "problems.",
    if (velmo_present && any(far$method == "Velmo")) {
      c("", "Velmo's:", "",
        markdown_table(data.frame(problem = far$problem[far$method == "Velmo"],
                                  median = format_number(far$median[far$method == "Velmo"]),
                                  `times the best` = format_number(far$ratio[far$method == "Velmo"]),
                                  check.names = FALSE)))
    },
    "",
    "### Time per run",
    "",
    paste("Median wall-clock seconds of one run (objective included) and the core-hours",
          "of all stored runs, on a machine shared with other work (its load was above",
          "its number of cores for much of the time), so they are comparisons, not speeds."),
    "",
    markdown_table(times),
    "",
    sprintf(paste(
      "All %d stored runs took %.1f core-hours: with %d processes, about %.1f hours",
      "of wall-clock time."), nrow(runs), core_hours, max(runs$cores),
      core_hours / max(runs$cores)),
    ""
  )
  if (velmo_present && !is.null(floor_table) && nrow(floor_table)) {
    lines <- c(lines,
      "### Velmo's budget spent at the step floor",
      "",
      paste("Median over seeds of the share of evaluations spent in generations",
            "whose step was at most 1e-8 of the first step of its search (since",
            "the last restart), from the run's history. velmo()'s steps have no",
            "floor of their own: they shrink while a search converges, and a",
            "search whose steps shrink without improving its best restarts.",
            "So this share also counts runs still improving at a precision far",
            "below the first step (sphere, ellipsoid), not only frozen ones."),
      "",
      markdown_table(data.frame(problem = floor_table$problem,
                                share = format_percent(floor_table$floor_share, 1))),
      "")
  }
  absent <- setdiff(names(methods), among)
  if (length(absent)) {
    lines <- c(lines, paste0("Not run, as not installed in this R: ",
                             paste(absent, collapse = ", "), "."), "")
  }
  odd <- runs[!runs$status %in% c("finished", "budget"), ]
  if (nrow(odd)) {
    lines <- c(lines, paste("Runs that ended otherwise:",
      paste(sprintf("%s on %s (%s)", odd$method, odd$problem, odd$status), collapse = "; ")), "")
  }
  lines <- c(lines, machine_line())
  write_section("compare", lines)
  message("wrote the compare section of bench/README.md")
}
