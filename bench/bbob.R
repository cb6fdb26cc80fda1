# Velmo against its peers on BBOB, the noiseless suite the field reports
# on: the 24 functions of smoof::makeBBOBFunction(), box [-5, 5]^d, one run
# per instance, every method behind the counting wrapper of bench/peers.R
# with the same budget of evaluations, and restarted while budget remains.
#
#   Rscript bench/bbob.R [options]
#
#   --dims=5,20           dimensions
#   --functions=1:24      BBOB function numbers, as an R expression
#   --instances=1:5       instances, as an R expression (the run's seed is
#                         the instance number)
#   --methods=Velmo,...   only these methods (default: all of `bbob_methods`)
#   --budget=10000        evaluations per dimension
#   --cores=5             processes (parallel::mclapply)
#   --max-seconds=1200    wall-clock limit of one run
#   --velmo="population_size = 50"
#                         arguments passed on to velmo()
#   --label=NAME          store these Velmo runs as "Velmo NAME"
#   --setup=CODE          R code run once before the runs (e.g. to try
#                         other constants of the search: assignInNamespace())
#   --dev                 the quick subset for iteration: functions 1, 2, 3,
#                         5, 6, 8, 10, 12, 15, 20, instances 1-2, results in
#                         bench/results/bbob-dev.csv only, no README section
#   --invariance          Velmo on f, f + 1e6 and 1e-3 f (the dev
#                         functions, instance 1): the errors side by side
#   --report-only         no runs: rewrite the README section from the store
#
# Figures: for each function and dimension the median error over the
# instances (error = best value within the budget - smoof's optimal value);
# errors below 1e-8 count as 1e-8 (the precision BBOB reports to, and
# about the rounding of the functions' optimal values), so that methods
# that all solved a problem tie. The mean rank over the functions of that
# median (1 is best), the problems solved (median at 1e-8), and the
# problems whose median is more than 100 times the best method's.
source(file.path("bench", "report.R"))
source(file.path("bench", "peers.R"))

as_population <- function(x, d) {
  if (!is.matrix(x)) x <- matrix(as.double(x), nrow = 1L)
  if (ncol(x) != d) stop("expected ", d, " columns, got ", ncol(x), call. = FALSE)
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

bbob_names <- c("sphere", "ellipsoid", "rastrigin", "buche_rastrigin",
                "linear_slope", "attractive_sector", "step_ellipsoid",
                "rosenbrock", "rosenbrock_rotated", "ellipsoid_rotated",
                "discus", "bent_cigar", "sharp_ridge", "different_powers",
                "rastrigin_rotated", "weierstrass", "schaffers_f7",
                "schaffers_f7_ill", "griewank_rosenbrock", "schwefel",
                "gallagher_101", "gallagher_21", "katsuura", "lunacek")

# One BBOB problem in the shape of bench/suite.R's: `f` scores the rows of
# a matrix (smoof's vectorised BBOB takes points as columns). `offset` and
# `factor` make f + C or a f for the invariance check.
bbob_problem <- function(fid, iid, d, offset = 0, factor = 1) {
  g <- smoof::makeBBOBFunction(d, fid, iid)
  fopt <- smoof::getGlobalOptimum(g)$value
  f <- function(x) factor * g(t(as_population(x, d))) + offset
  list(name = sprintf("f%02d_d%d_i%d", fid, d, iid), "function" = sprintf("f%02d", fid),
       fid = fid, iid = iid, d = d, lower = rep(-5, d), upper = rep(5, d), f = f,
       fopt = factor * fopt + offset)
}

# ---- Methods ---------------------------------------------------------------

# A method run again, from a fresh start, while budget remains: each call
# gets what is left as its own budget, so that it ends in its own way.
# `least`: the fewest evaluations a fresh start needs.
restarted <- function(method, least = function(d) 10 * d) {
  function(problem, budget, seed, count, ...) {
    runs <- 0L
    repeat {
      left <- budget - count$state$evaluations
      if (left < least(problem$d)) break
      before <- count$state$evaluations
      method(problem, left, seed, count, ...)
      runs <- runs + 1L
      if (count$state$evaluations == before) break
    }
    list(restarts = runs - 1L)
  }
}

# Rmalschains with its defaults (MA-CMA-Chains), the budget as maxEvals.
method_malschains <- function(problem, budget, seed, count, ...) {
  Rmalschains::malschains(count$one, lower = problem$lower, upper = problem$upper,
                          maxEvals = budget, verbosity = 0,
                          seed = sample.int(.Machine$integer.max, 1))
  NULL
}

# DEoptimR's jDE with its defaults, its generations cut to the budget.
method_jdeoptim <- function(problem, budget, seed, count, ...) {
  np <- 10L * problem$d
  DEoptimR::JDEoptim(problem$lower, problem$upper, count$one,
                     maxiter = max(1L, budget %/% np - 1L))
  NULL
}

bbob_methods <- list(
  # Velmo's first population is 100 individuals unless set otherwise.
  Velmo = restarted(method_velmo, function(d) 200),
  Rmalschains = restarted(method_malschains),
  JDEoptim = restarted(method_jdeoptim),
  `CMA-ES` = method_cmaes,
  DEoptim = restarted(method_deoptim),
  CRS2 = restarted(nlopt_method("NLOPT_GN_CRS2_LM")),
  ISRES = restarted(nlopt_method("NLOPT_GN_ISRES")),
  pso = restarted(method_pso),
  GA = restarted(method_ga)
)
methods <- bbob_methods

# ---- Options ---------------------------------------------------------------

parse_args <- function(args) {
  options <- list(dims = c(5L, 20L), functions = 1:24, instances = 1:5,
                  methods = names(bbob_methods), budget = 1e4, cores = 5L,
                  max_seconds = 1200, velmo = "", label = "", dev = FALSE,
                  invariance = FALSE, runs = TRUE, setup = "")
  for (arg in args) {
    key <- sub("^--([^=]+).*$", "\\1", arg)
    value <- if (grepl("=", arg)) sub("^[^=]+=", "", arg) else NA_character_
    split_list <- function(x) strsplit(x, ",", fixed = TRUE)[[1]]
    expression <- function(x) as.integer(eval(parse(text = sprintf("c(%s)", x)), baseenv()))
    switch(key,
      dims = options$dims <- as.integer(split_list(value)),
      functions = options$functions <- expression(value),
      instances = options$instances <- expression(value),
      methods = options$methods <- split_list(value),
      budget = options$budget <- as.numeric(value),
      cores = options$cores <- as.integer(value),
      `max-seconds` = options$max_seconds <- as.numeric(value),
      velmo = options$velmo <- value,
      label = options$label <- value,
      setup = options$setup <- value,
      dev = options$dev <- TRUE,
      invariance = options$invariance <- TRUE,
      `report-only` = options$runs <- FALSE,
      stop("unknown option ", arg, call. = FALSE)
    )
  }
  if (options$dev || options$invariance) {
    if (identical(options$functions, 1:24)) options$functions <- c(1, 2, 3, 5, 6, 8, 10, 12, 15, 20)
    if (identical(options$instances, 1:5)) options$instances <- 1:2
  }
  if (options$invariance) {
    options$methods <- "Velmo"
    options$instances <- options$instances[1]
  }
  options
}

# ---- Runs ------------------------------------------------------------------

run_jobs <- function(jobs, options, velmo_args, velmo_name) {
  parallel::mclapply(seq_len(nrow(jobs)), function(i) {
    job <- jobs[i, ]
    problem <- bbob_problem(job$fid, job$iid, job$d, job$offset, job$factor)
    budget <- options$budget * problem$d
    record <- if (job$method == "Velmo") {
      do.call(run_method, c(list("Velmo", problem, budget, job$iid), velmo_args,
                            list(max_seconds = options$max_seconds)))
    } else {
      run_method(job$method, problem, budget, job$iid, max_seconds = options$max_seconds)
    }
    if (job$method == "Velmo") record$method <- velmo_name
    record$offset <- job$offset
    record$factor <- job$factor
    message(sprintf("%-14s %-14s error %-10.3g %6.1f s  %s", record$method,
                    record$problem, record$error, record$seconds, record$status))
    record
  }, mc.cores = options$cores, mc.preschedule = FALSE)
}

columns <- c("method", "problem", "d", "seed", "budget", "offset", "factor", "error",
             "evaluations", "seconds", "status", "velmo_restarts", "velmo_evaluations")

as_rows <- function(records) {
  do.call(rbind, lapply(records, function(r) {
    r <- r[intersect(columns, names(r))]
    for (missing_column in setdiff(columns, names(r))) r[[missing_column]] <- NA
    as.data.frame(r[columns], stringsAsFactors = FALSE)
  }))
}

store_rows <- function(fresh, store) {
  if (file.exists(store)) {
    old <- utils::read.csv(store, stringsAsFactors = FALSE)
    key <- function(x) paste(x$method, x$problem, x$budget, x$offset, x$factor)
    old <- old[!key(old) %in% key(fresh), names(fresh), drop = FALSE]
    fresh <- rbind(old, fresh)
  }
  fresh$error <- signif(fresh$error, 6)
  fresh$seconds <- signif(fresh$seconds, 3)
  fresh <- fresh[order(fresh$problem, fresh$method), ]
  utils::write.csv(fresh, store, row.names = FALSE)
  fresh
}

# ---- Figures ---------------------------------------------------------------

solved_at <- 1e-8

# Per dimension: the median error of each method on each function, and the
# three figures of the table.
bbob_figures <- function(runs, d) {
  runs <- runs[runs$d == d, ]
  runs$fun <- sub("_d.*$", "", runs$problem)
  medians <- tapply(pmax(runs$error, solved_at), list(runs$fun, runs$method), stats::median)
  medians <- medians[, colSums(is.na(medians)) == 0, drop = FALSE]
  ranks <- matrix(apply(medians, 1, rank, ties.method = "average"),
                  nrow = nrow(medians), byrow = TRUE)
  best <- apply(medians, 1, min)
  list(medians = medians,
       summary = data.frame(
         method = colnames(medians),
         mean_rank = colMeans(ranks),
         solved = colSums(medians <= solved_at),
         over_100x = colSums(medians > 100 * best),
         stringsAsFactors = FALSE))
}

report_lines <- function(runs, options) {
  lines <- c("## BBOB (`bench/bbob.R`)", "",
             sprintf(paste0("The 24 noiseless BBOB functions of smoof::makeBBOBFunction(), box [-5, 5]^d, ",
                            "instances %s (one run each, seeded by the instance), %g x d evaluations counted ",
                            "by one wrapper (bench/peers.R); every method with its defaults and run again ",
                            "while budget remains (CMA-ES restarted with its population doubled). Error: the ",
                            "best value within the budget minus the optimal value; below %g it counts as %g. ",
                            "Rank of the median error over the instances, averaged over the functions (1 is best)."),
                     paste(range(runs$seed), collapse = "-"), options$budget, solved_at, solved_at),
             "", machine_line(), "")
  for (d in sort(unique(runs$d))) {
    figures <- bbob_figures(runs, d)
    s <- figures$summary[order(figures$summary$mean_rank), ]
    s$mean_rank <- sprintf("%.2f", s$mean_rank)
    names(s) <- c("method", "mean rank", sprintf("solved to %g", solved_at),
                  "more than 100x the best")
    lines <- c(lines, sprintf("### d = %d", d), "", markdown_table(s), "")
    m <- figures$medians
    shown <- data.frame(fun = rownames(m), bbob = bbob_names[as.integer(sub("f", "", rownames(m)))],
                        apply(m, 2, function(x) formatC(x, format = "g", digits = 2)),
                        check.names = FALSE)
    lines <- c(lines, "Median error:", "", markdown_table(shown), "")
  }
  c(lines, before_lines(runs))
}

# The release before on the dev subset (its runs in bbob-dev.csv, label
# "0.3.1"), against this Velmo's runs of the same problems.
before_lines <- function(runs) {
  dev <- file.path("bench", "results", "bbob-dev.csv")
  if (!file.exists(dev)) return(character())
  old <- utils::read.csv(dev, stringsAsFactors = FALSE)
  old <- old[old$method == "Velmo 0.3.1", ]
  if (!nrow(old)) return(character())
  now <- runs[runs$method == "Velmo" & runs$problem %in% old$problem, ]
  both <- rbind(old[names(now)], now)
  both$fun <- sub("_i.*$", "", both$problem)
  m <- tapply(pmax(both$error, solved_at), list(both$fun, both$method), stats::median)
  shown <- data.frame(problem = rownames(m),
                      apply(m, 2, function(x) formatC(x, format = "g", digits = 2)),
                      check.names = FALSE)
  c("### The release before, on the dev subset", "",
    sprintf(paste0("`Rscript bench/bbob.R --dev` (functions %s, instances %s): Velmo 0.3.1 (the landed ",
                   "release, installed apart) against this Velmo, median error."),
            paste(sort(unique(sub("_.*$", "", old$problem))), collapse = ", "),
            paste(range(as.integer(sub("^.*_i", "", old$problem))), collapse = "-")),
    "", markdown_table(shown), "")
}

# ---- Main ------------------------------------------------------------------

options <- parse_args(commandArgs(trailingOnly = TRUE))
results_dir <- file.path("bench", "results")
dir.create(results_dir, showWarnings = FALSE)
store <- file.path(results_dir, if (options$invariance) "bbob-invariance.csv" else
  if (options$dev) "bbob-dev.csv" else "bbob.csv")
velmo_args <- eval(parse(text = sprintf("list(%s)", options$velmo)), globalenv())
velmo_name <- if (nzchar(options$label)) paste("Velmo", options$label) else "Velmo"

if (options$runs) {
  eval(parse(text = options$setup), globalenv())
  for (package in c("smoof", unique(method_packages[intersect(options$methods, names(method_packages))]))) {
    loadNamespace(package)
  }
  transforms <- if (options$invariance) {
    data.frame(offset = c(0, 1e6, 0), factor = c(1, 1, 1e-3))
  } else {
    data.frame(offset = 0, factor = 1)
  }
  jobs <- expand.grid(method = options$methods, fid = options$functions,
                      iid = options$instances, d = options$dims,
                      transform = seq_len(nrow(transforms)), stringsAsFactors = FALSE)
  jobs$offset <- transforms$offset[jobs$transform]
  jobs$factor <- transforms$factor[jobs$transform]
  slow <- c(GA = 4, ISRES = 2, DEoptim = 2, pso = 2, JDEoptim = 2)
  jobs <- jobs[order(-jobs$d * ifelse(is.na(slow[jobs$method]), 1, slow[jobs$method])), ]
  message(sprintf("%d runs on %d processes", nrow(jobs), options$cores))
  started <- proc.time()[["elapsed"]]
  records <- run_jobs(jobs, options, velmo_args, velmo_name)
  crashed <- vapply(records, function(r) !is.list(r), logical(1))
  if (any(crashed)) message(sum(crashed), " runs failed in their process")
  fresh <- as_rows(records[!crashed])
  runs <- store_rows(fresh, store)
  message(sprintf("%d runs in %.0f s; stored in %s", nrow(fresh),
                  proc.time()[["elapsed"]] - started, store))
} else {
  runs <- utils::read.csv(store, stringsAsFactors = FALSE)
}

if (options$invariance) {
  runs <- runs[grepl("^Velmo", runs$method), ]
  runs$transform <- ifelse(runs$offset != 0, "f + 1e6", ifelse(runs$factor != 1, "1e-3 f", "f"))
  # The error of 1e-3 f, brought back to the units of f.
  runs$error <- runs$error / runs$factor
  wide <- stats::reshape(runs[c("method", "problem", "transform", "error")],
                         idvar = c("method", "problem"), timevar = "transform",
                         direction = "wide")
  names(wide) <- sub("^error[.]", "", names(wide))
  print(wide, row.names = FALSE)
  wide <- wide[wide$method == velmo_name, c("problem", "f", "f + 1e6", "1e-3 f")]
  for (column in names(wide)[-1]) wide[[column]] <- formatC(wide[[column]], format = "g", digits = 2)
  write_section("bbob-invariance", c(
    "## The same problems under f + C and a f (`bench/bbob.R --invariance`)", "",
    sprintf(paste0("Velmo's error on the BBOB functions %s, instance %d, as they are, plus 1e6, and ",
                   "times 1e-3 (that error brought back to the units of f), %g x d evaluations, ",
                   "the same seed. Below about 1e-10 an offset of 1e6 leaves nothing to compare: ",
                   "the values agree to rounding."),
            paste(options$functions, collapse = ", "), options$instances, options$budget), "",
    machine_line(), "", markdown_table(wide)))
} else {
  shown <- runs[runs$budget == options$budget * runs$d &
                   sub("_.*$", "", runs$problem) %in% sprintf("f%02d", options$functions) &
                   as.integer(sub("^.*_i", "", runs$problem)) %in% options$instances, ]
  for (d in sort(unique(shown$d))) {
    figures <- bbob_figures(shown, d)
    cat(sprintf("\nd = %d\n", d))
    print(figures$summary[order(figures$summary$mean_rank), ], row.names = FALSE)
    print(signif(figures$medians, 2))
  }
  if (!options$dev) write_section("bbob", report_lines(runs[runs$budget == options$budget * runs$d, ], options))
}
