# Velmo on many genes, in ordinary R processes:
#
# - bench/suite.R's rotated ellipsoid and a shifted (unrotated) Rastrigin
#   at d = 100 and 1000 against the peers of bench/bbob.R (each with its
#   defaults, run again from a fresh start while time remains), every
#   method behind the counting wrapper of bench/peers.R and given the same
#   wall-clock time: Velmo runs first with an evaluation budget, and each
#   peer then gets Velmo's seconds as its time limit (the wrapper stops it
#   at the first evaluation past it) and 50 times Velmo's evaluation
#   budget, which none reaches in that time. Errors are best value -
#   optimum; one run per method and seed.
# - the cost of a generation at d = 60, 61, 100, 300 and 1000: velmo() on
#   a vectorised sphere, population 100, 60 generations without restarts,
#   every size once per round in a fresh order (time_rounds()), the median
#   of 5 rounds, less the objective's own time; and the exponent of the
#   cost's growth with d fitted on 100 to 1000.
# - where VELMO_BEFORE names a library holding the version before, that
#   version on the same problems at Velmo's budget, each run in a child R
#   process of its own beside one of the installed version.
#
# The load on the machine (the one-minute load average) is noted as the
# run starts, after the runs against the peers and as it ends, and the
# cores the process may use, for the section's setup line.
#
#   Rscript bench/large.R [--dims=100,1000] [--seeds=1,2] [--no-peers]
# Run from the package root after installing Velmo, on the cores it may
# use (e.g. taskset -c 7,8).
suppressPackageStartupMessages(library(Velmo))
source(file.path("bench", "report.R"))
source(file.path("bench", "peers.R"))
source(file.path("bench", "suite.R"))

args <- commandArgs(TRUE)
option <- function(name, default) {
  value <- sub(sprintf("^--%s=", name), "", grep(sprintf("^--%s=", name), args, value = TRUE))
  if (length(value)) eval(parse(text = sprintf("c(%s)", value))) else default
}
dims <- as.integer(option("dims", c(100L, 1000L)))
seeds <- as.integer(option("seeds", 1:2))
peers_wanted <- !("--no-peers" %in% args)
before <- Sys.getenv("VELMO_BEFORE")
load_average <- function() {
  as.numeric(strsplit(readLines("/proc/loadavg", warn = FALSE), " ")[[1]][1])
}
loads <- c(start = load_average())

# The peers as bench/bbob.R runs them, its definitions taken from the file
# itself so that both run the same code.
bbob_code <- parse(file.path("bench", "bbob.R"))
wanted <- c("restarted", "method_malschains", "method_jdeoptim", "bbob_methods")
for (e in bbob_code) {
  if (is.call(e) && identical(e[[1]], as.name("<-")) && as.character(e[[2]]) %in% wanted) {
    eval(e, globalenv())
  }
}
peer_names <- setdiff(names(bbob_methods), "Velmo")
methods <- bbob_methods
method_packages <- c(method_packages, Rmalschains = "Rmalschains", JDEoptim = "DEoptimR")
peer_names <- available_methods(peer_names)

# Velmo's evaluation budget at each d: a few hundred generations of its
# population of 100 in well under a minute at d = 1000, where one
# generation of the rotated ellipsoid is a 100 x 1000 by 1000 x 1000
# product.
velmo_budget <- function(d) if (d >= 1000) 5e4 else 1e5
# The peers' budget, out of their reach in that time (GA keeps a row of
# statistics per possible generation, so it cannot be limitless).
peer_budget <- function(d) 50 * velmo_budget(d)

problem_at <- function(name, d) {
  if (name == "ellipsoid") return(classic_problem("ellipsoid", d))
  setup <- classic_setup
  on.exit(classic_setup <<- setup)
  classic_setup$rastrigin$rotated <<- FALSE
  problem <- classic_problem("rastrigin", d)
  problem$name <- sprintf("shifted_rastrigin_d%d", d)
  problem
}
problem_names <- c("ellipsoid", "rastrigin")
labels <- c(ellipsoid = "rotated ellipsoid", rastrigin = "shifted Rastrigin")

# A run of Velmo in a child R process with the library `lib` first on its
# path: the error and the seconds, timed inside the child. `name` is a
# problem of problem_at().
child_velmo <- function(lib, name, d, budget, seed) {
  out <- tempfile(fileext = ".rds")
  run <- sprintf(paste("classic_setup$rastrigin$rotated <- %s;",
                       "p <- classic_problem('%s', %dL); r <- run_velmo(p, %s, %dL)"),
                 if (name == "rastrigin") "FALSE" else "TRUE", name, d,
                 format(budget, scientific = FALSE), seed)
  code <- sprintf(paste(
    "suppressPackageStartupMessages(library(Velmo));",
    "source(file.path('bench', 'peers.R')); source(file.path('bench', 'suite.R'));",
    "%s; saveRDS(list(error = r$error, seconds = r$seconds, evaluations = r$evaluations), '%s')"),
    run, out)
  env <- c(sprintf("R_LIBS=%s", paste(c(lib, .libPaths()), collapse = ":")))
  status <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), env = env,
                    stdout = FALSE, stderr = FALSE)
  if (status != 0 || !file.exists(out)) return(list(error = NA_real_, seconds = NA_real_,
                                                    evaluations = NA_real_))
  readRDS(out)
}
installed_library <- dirname(system.file(package = "Velmo"))

# ---- Same wall-clock time --------------------------------------------------

records <- list()
versions <- list()
for (d in dims) {
  for (name in problem_names) {
    problem <- problem_at(name, d)
    for (seed in seeds) {
      budget <- velmo_budget(d)
      velmo <- run_velmo(problem, budget, seed)
      message(sprintf("Velmo %-24s error %-10.3g %6.1f s", problem$name, velmo$error,
                      velmo$seconds))
      records[[length(records) + 1L]] <- data.frame(
        problem = labels[[name]], d = d, seed = seed, method = "Velmo",
        error = velmo$error, evaluations = velmo$evaluations,
        seconds = velmo$seconds, status = velmo$status)
      if (peers_wanted) {
        for (peer in peer_names) {
          r <- run_method(peer, problem, peer_budget(d), seed, max_seconds = velmo$seconds)
          message(sprintf("%-12s %-24s error %-10.3g %6.1f s %s", peer, problem$name,
                          r$error, r$seconds, r$status))
          records[[length(records) + 1L]] <- data.frame(
            problem = labels[[name]], d = d, seed = seed, method = peer,
            error = r$error, evaluations = r$evaluations, seconds = r$seconds,
            status = r$status)
        }
      }
      if (nzchar(before)) {
        now <- child_velmo(installed_library, name, d, budget, seed)
        then <- child_velmo(before, name, d, budget, seed)
        versions[[length(versions) + 1L]] <- data.frame(
          problem = labels[[name]], d = d, seed = seed, budget = budget,
          error_now = now$error, seconds_now = now$seconds,
          error_before = then$error, seconds_before = then$seconds)
      }
    }
  }
}
loads <- c(loads, peers = load_average())
table <- rows_table(records)

# Per problem and d: each method's median error over the seeds, its rank,
# and its error over the best peer's.
summary_rows <- lapply(split(table, list(table$problem, table$d), drop = TRUE), function(t) {
  errors <- tapply(t$error, t$method, stats::median)
  seconds <- tapply(t$seconds, t$method, stats::median)
  peers <- errors[names(errors) != "Velmo"]
  best_peer <- if (length(peers)) min(peers) else NA_real_
  data.frame(problem = t$problem[1], d = t$d[1], method = names(errors),
             error = unname(errors), seconds = unname(seconds),
             rank = unname(rank(errors, ties.method = "min")),
             over_best_peer = unname(errors / best_peer))
})
summary <- do.call(rbind, summary_rows)
summary <- summary[order(summary$d, summary$problem, summary$rank), ]

# ---- Cost of a generation --------------------------------------------------

cost_dims <- c(60L, 61L, 100L, 300L, 1000L)
sphere <- function(x) rowSums(x * x)
generations <- 60L
cost_runs <- lapply(stats::setNames(cost_dims, paste0("d", cost_dims)), function(d) {
  bquote({
    set.seed(1)
    velmo(fitness = sphere, lower = rep(-5, .(d)), upper = rep(5, .(d)),
          population_size = 100, generations = generations, restarts = FALSE,
          patience = Inf, progress = FALSE)
  })
})
cost <- median_time(time_rounds(cost_runs, rounds = 5))
objective <- vapply(cost_dims, function(d) {
  x <- matrix(stats::runif(100 * d, -5, 5), 100)
  stats::median(bench::mark(sphere(x), min_iterations = 50)$time[[1]])
}, numeric(1))
per_generation <- (cost - objective * (generations + 1)) / (generations + 1)
fit_on <- cost_dims >= 100L
exponent <- unname(stats::coef(stats::lm(log(per_generation[fit_on]) ~ log(cost_dims[fit_on])))[2])

loads <- c(loads, end = load_average())

# ---- Report ----------------------------------------------------------------

lines <- c(
  "## Many genes (`bench/large.R`)", "",
  paste0("bench/suite.R's rotated ellipsoid and a shifted Rastrigin (the suite's, unrotated), box ",
         "[-100, 100]^d. Velmo runs with ", paste(sprintf("%s evaluations at d = %d",
         formatC(sapply(dims, velmo_budget), format = "d", big.mark = ","), dims),
         collapse = " and "), "; each peer of `bench/bbob.R` (its defaults, run again while time ",
         "remains) then gets Velmo's seconds as its time limit, behind the counting wrapper of ",
         "`bench/peers.R`. Seeds ", paste(seeds, collapse = ", "), "; the median error over the ",
         "seeds, its rank, and the error over the best peer's:"), "",
  markdown_table(data.frame(
    problem = summary$problem, d = summary$d, method = summary$method,
    error = formatC(summary$error, format = "g", digits = 3),
    seconds = sprintf("%.1f", summary$seconds), rank = summary$rank,
    `over the best peer` = format_ratio(summary$over_best_peer, 2),
    check.names = FALSE)), "",
  paste0("Each run, with the evaluations it made and how it ended (a peer's \"time limit\" ",
         "is the wrapper's):"), "",
  markdown_table(data.frame(
    problem = table$problem, d = table$d, seed = table$seed, method = table$method,
    error = formatC(table$error, format = "g", digits = 3),
    evaluations = formatC(table$evaluations, format = "d", big.mark = ","),
    seconds = sprintf("%.1f", table$seconds), status = table$status)), "",
  paste0("The cost of a generation: velmo() on a vectorised sphere, population 100, ",
         generations, " generations without restarts, the median of 5 rounds in which every ",
         "size ran once in a fresh order, less the objective's own time (up to 60 genes the ",
         "steps follow the principal axes of the parents' covariance, from 61 the parents' ",
         "spread per gene):"), "",
  markdown_table(data.frame(
    d = cost_dims, `ms per generation` = format_ms(per_generation),
    `objective, ms per generation` = format_ms(objective),
    check.names = FALSE)), "",
  sprintf(paste0("Fitted on d = 100 to 1000, the cost of a generation grows as d^%.2f; ",
                 "61 genes over 60: %s."),
          exponent, format_ratio(per_generation[2] / per_generation[1])))
if (length(versions)) {
  v <- do.call(rbind, versions)
  lines <- c(lines, "",
    paste0("The version before (VELMO_BEFORE) against this one at Velmo's budget above, each run ",
           "in a child R process of its own, one after the other:"), "",
    markdown_table(data.frame(
      problem = v$problem, d = v$d, seed = v$seed,
      `error now` = formatC(v$error_now, format = "g", digits = 3),
      `seconds now` = sprintf("%.1f", v$seconds_now),
      `error before` = formatC(v$error_before, format = "g", digits = 3),
      `seconds before` = sprintf("%.1f", v$seconds_before), check.names = FALSE)))
}
setup <- sprintf(paste0("All figures from one R process pinned to cores %s (taskset), Velmo and ",
                        "each peer one after the other; the machine's one-minute load average ",
                        "was %.1f as the run started, %.1f after the runs against the peers and ",
                        "%.1f at the end (other agents' work on the other cores)."),
                 paste(parallel::mcaffinity() - 1L, collapse = ", "),
                 loads[["start"]], loads[["peers"]], loads[["end"]])
write_section("large", c(lines, "", setup, "", machine_line()))
