# velmo() as a whole: time per generation against the previous release
# (installed into a second library and timed in the same run), its own
# bookkeeping against the bare chain of the registered routines, its peak
# memory, and GA in the setups its users would write, for speed and for the
# distance to the optimum after 100 generations.
#
# The previous release is built from git (VELMO_BASELINE_REV, by default
# the commit of Velmo 0.1.0), or taken from VELMO_BASELINE_LIB. GA is a
# benchmark peer only, never a dependency: install it into a private
# library and put that on R_LIBS, e.g.
#   Rscript -e 'install.packages("GA", lib = "/tmp/lib-bench")'
#   R_LIBS=/tmp/lib-bench Rscript bench/velmo.R
# Run from the package root after installing Velmo. At its end it runs
# bench/target.R (time to 1% above the optimum, with DEoptim as a peer too),
# unless VELMO_TARGET=no.
suppressPackageStartupMessages(library(Velmo))
for (peer in c("GA", "callr")) {
  if (!requireNamespace(peer, quietly = TRUE)) {
    stop(peer, " is not installed: see the comment at the top of bench/velmo.R")
  }
}
source(file.path("bench", "report.R"))

baseline_rev <- Sys.getenv("VELMO_BASELINE_REV", "b5dcb5a")
baseline_lib <- Sys.getenv("VELMO_BASELINE_LIB")
if (!nzchar(baseline_lib)) {
  baseline_lib <- tempfile("velmo-baseline-lib-")
  tarball <- tempfile("velmo-baseline-", fileext = ".tar.gz")
  status <- system2("git", c("archive", "--format=tar.gz", "--prefix=Velmo/",
                             "-o", tarball, baseline_rev))
  if (status == 0) {
    status <- system2("bash", c(file.path("tools", "install.sh"), "--lib", baseline_lib,
                                "--no-deps", tarball))
  }
  if (status != 0) stop("could not build Velmo at ", baseline_rev)
}

# One R session per version, so that both can be timed in this run; each
# times its own work, so the sessions' messages cost nothing.
session <- function(lib) {
  s <- callr::r_session$new(callr::r_session_options(libpath = c(lib, .libPaths())))
  s$run(function() {
    suppressPackageStartupMessages(library(Velmo))
    options(cli.progress_show_after = Inf)
    NULL
  })
  s
}
current <- session(.libPaths()[1])
previous <- session(baseline_lib)
versions <- c(current = current$run(function() as.character(packageVersion("Velmo"))),
              previous = previous$run(function() as.character(packageVersion("Velmo"))))

# Runs velmo() with `args` in a session, after making the reference data
# there; returns the run's seconds, or the run itself.
timed_run <- function(shape, args, seed, value = FALSE) {
  source(file.path("bench", "runs.R"), local = TRUE)
  reference <- bench_reference(shape)
  set.seed(seed)
  started <- proc.time()[["elapsed"]]
  fit <- do.call(Velmo::velmo, c(list(reference, progress = FALSE), args))
  if (value) fit else proc.time()[["elapsed"]] - started
}

# Peak memory of a run beyond what the session held before it, from gc()'s
# maximum of vector cells used.
peak_run <- function(shape, args) {
  source(file.path("bench", "runs.R"), local = TRUE)
  reference <- bench_reference(shape)
  invisible(gc(reset = TRUE))
  before <- gc()[2, 6]
  set.seed(1)
  fit <- do.call(Velmo::velmo, c(list(reference, progress = FALSE), args))
  invisible(fit)
  gc()[2, 6] - before
}

shapes <- list(
  example = list(label = "example data, defaults (P=100, G=500, S=128)",
                 shape = "example", generations = 100L, rounds = 21),
  large = list(label = "P=400, G=12625, S=128",
               shape = list(genes = 12625L, samples = 128L),
               generations = 10L, rounds = 7, population_size = 400L)
)
legacy <- list(mutation_sd = 0.1, elitism = 0)

# The same work in both versions gives the same run.
check_args <- list(generations = 20L)
# (The current release names the population's columns by the genes.)
outcome <- function(fit) lapply(fit[c("best", "population", "fitness")], unname)
same <- identical(
  outcome(current$run(timed_run, list("example", c(check_args, legacy), 1, TRUE))),
  outcome(previous$run(timed_run, list("example", check_args, 1, TRUE)))
)
stopifnot(same)

# This machine's run times drift by more than the differences measured
# here, so each ratio or difference is taken round by round, between runs
# made next to each other, and its median reported.
paired <- function(rounds, a, b, op) stats::median(op(rounds[, a], rounds[, b]))

version_rows <- list()
for (name in names(shapes)) {
  s <- shapes[[name]]
  base <- list(generations = s$generations)
  if (!is.null(s$population_size)) base$population_size <- s$population_size
  exprs <- list(
    previous = bquote(previous$run(timed_run, list(.(s$shape), .(base), 1))),
    current_same_work = bquote(current$run(timed_run, list(.(s$shape), .(c(base, legacy)), 1))),
    current_defaults = bquote(current$run(timed_run, list(.(s$shape), .(base), 1)))
  )
  rounds <- time_rounds(exprs, rounds = s$rounds, self_timed = TRUE)
  times <- median_time(rounds) / s$generations
  version_rows[[name]] <- data.frame(
    shape = s$label,
    `previous ms per generation` = format_ms(times[["previous"]]),
    `current, same work` = format_ms(times[["current_same_work"]]),
    speedup = format_ratio(paired(rounds, "previous", "current_same_work", `/`)),
    `current, its defaults` = format_ms(times[["current_defaults"]]),
    `speedup with defaults` = format_ratio(paired(rounds, "previous", "current_defaults", `/`)),
    check.names = FALSE
  )
}
version_table <- do.call(rbind, version_rows)

large <- shapes$large
memory_args <- list(population_size = large$population_size, generations = 3L)
matrix_mib <- large$population_size * large$shape$genes * 8 / 2^20
peaks <- c(previous = previous$run(peak_run, list(large$shape, memory_args)),
           current_same_work = current$run(peak_run, list(large$shape, c(memory_args, legacy))),
           current_defaults = current$run(peak_run, list(large$shape, memory_args)))
memory_table <- data.frame(
  version = c(sprintf("previous (%s)", versions[["previous"]]),
              "current, same work", "current, its defaults"),
  `peak MiB` = sprintf("%.0f", peaks),
  `population-sized matrices` = sprintf("%.2f", peaks / matrix_mib),
  check.names = FALSE
)

# The example data with velmo()'s defaults, population 100, 100
# generations, for every contender below. Each runs in a fresh session of
# its own kind (Velmo alone, or Velmo with GA), so that no contender pays
# for what another left in memory: R's garbage collector takes longer the
# more a session holds.
generations <- 100L
optimum <- evaluate_fitness(all_expression,
                            matrix(rowMeans(all_expression), nrow = 1L))

# One run of a contender on the example data; returns its seconds and its
# best fitness. Self-contained (it sources bench/runs.R itself), so that it
# can run in another session.
#   bare_chain    the registered routines alone, making the draws velmo()
#                 makes with its defaults: what any driver must spend
#   scaled_chain  the same, also doing what the adaptive step adds to
#                 mutation in R: adding the scaled steps to the offspring
#   plain, no_elitism, velmo
#                 velmo() with one feature at a time; the differences of
#                 whole runs are what each costs beside the routines
#   ga_default, ga_vectorised, ga_tuned
#                 GA::ga() in the setups of ga_peer() (bench/runs.R), on
#                 the box spanned by the data
example_run <- function(contender, generations, seed = 1) {
  source(file.path("bench", "runs.R"), local = TRUE)
  reference <- bench_reference("example")
  population_size <- 100L
  chain <- function(scaled) {
    population <- Velmo:::initialize_population_cpp(reference, population_size)
    zeros <- matrix(-0, population_size, nrow(reference))
    for (generation in seq_len(generations)) {
      fitness <- Velmo:::evaluate_fitness_cpp(reference, population)
      parents <- Velmo:::selection_cpp(population, fitness, 34L)
      offspring <- Velmo:::crossover_cpp(parents, population_size)
      steps <- Velmo:::mutation_cpp(zeros, 0.2)
      if (scaled) offspring <- offspring + steps * 1.25
      population <- Velmo:::replacement_cpp(population, offspring, population_size)
    }
    min(Velmo:::evaluate_fitness_cpp(reference, population))
  }
  run_velmo <- function(...) {
    Velmo::velmo(reference, generations = generations, progress = FALSE, ...)$best_fitness
  }
  ga <- ga_peer(reference, population_size, seed)
  set.seed(seed)
  started <- proc.time()[["elapsed"]]
  best <- switch(
    contender,
    bare_chain = chain(FALSE),
    scaled_chain = chain(TRUE),
    plain = run_velmo(mutation_sd = 0.1, elitism = 0),
    no_elitism = run_velmo(elitism = 0),
    velmo = run_velmo(),
    -ga$run(contender, maxiter = generations)@fitnessValue
  )
  c(seconds = proc.time()[["elapsed"]] - started, best = best)
}

previous$close()
peer <- session(.libPaths()[1])
invisible(peer$run(function() suppressPackageStartupMessages(library(GA))))
in_session <- function(s, contender, seed = 1) {
  s$run(example_run, list(contender, generations, seed))
}
velmo_contenders <- c("velmo", "bare_chain", "scaled_chain", "plain", "no_elitism")
ga_contenders <- c("ga_default", "ga_vectorised", "ga_tuned")
# Expressions timing each contender in session `s`, named by the contender.
timed_in <- function(s, contenders) {
  exprs <- lapply(contenders, function(x) {
    bquote(in_session(.(s), .(x))[["seconds"]])
  })
  names(exprs) <- contenders
  exprs
}
velmo_times <- time_rounds(timed_in(current, velmo_contenders), rounds = 41,
                           self_timed = TRUE)
# GA's setups interleaved with velmo(), for ratios round by round.
ga_times <- time_rounds(c(timed_in(current, "velmo"), timed_in(peer, ga_contenders)),
                        rounds = 9, self_timed = TRUE)
per_generation <- c(median_time(velmo_times),
                    median_time(ga_times)[ga_contenders]) / generations
ga_ratio <- vapply(ga_contenders, function(x) paired(ga_times, x, "velmo", `/`),
                   numeric(1))

seeds <- 1:5
gap_above_optimum <- function(f) (f - optimum) / optimum
quality <- sapply(seeds, function(seed) {
  c(velmo = gap_above_optimum(in_session(current, "velmo", seed)[["best"]]),
    vapply(ga_contenders, function(x) gap_above_optimum(in_session(peer, x, seed)[["best"]]),
           numeric(1)))
})

# What each part of the driver costs, as a share of the routines' time.
cost_share <- function(a, b) paired(velmo_times, a, b, `-`) / median_time(velmo_times)[["bare_chain"]]
costs <- c(
  bookkeeping = cost_share("plain", "bare_chain"),
  scaling = cost_share("no_elitism", "plain"),
  scaling_alone = cost_share("scaled_chain", "bare_chain"),
  elitism = cost_share("velmo", "no_elitism"),
  all = cost_share("velmo", "bare_chain")
)
rows <- c(velmo = "velmo(), its defaults",
          no_elitism = "velmo(), `elitism = 0`",
          plain = "velmo(), `mutation_sd = 0.1, elitism = 0`",
          scaled_chain = "bare chain of the registered routines, steps scaled in R",
          bare_chain = "bare chain of the registered routines",
          ga_default = "GA::ga(), defaults, fitness of one individual in plain R",
          ga_vectorised = "GA::ga(), defaults, whole population scored by Velmo's routine",
          ga_tuned = "GA::ga(), as above, from Velmo's first population, tournament selection, Velmo-like normal mutation")
speed_table <- data.frame(
  contender = unname(rows),
  `ms per generation` = format_ms(per_generation[names(rows)]),
  `relative to velmo()` = format_ratio(per_generation[names(rows)] / per_generation[["velmo"]]),
  check.names = FALSE
)
quality_rows <- c(velmo = "velmo(), its defaults",
                  ga_default = "GA::ga(), defaults",
                  ga_vectorised = "GA::ga(), defaults, population scored at once",
                  ga_tuned = "GA::ga(), tuned as above")
quality_table <- data.frame(
  contender = unname(quality_rows),
  `median above optimum` = format_percent(apply(quality, 1, stats::median)[names(quality_rows)]),
  best = format_percent(apply(quality, 1, min)[names(quality_rows)]),
  worst = format_percent(apply(quality, 1, max)[names(quality_rows)]),
  check.names = FALSE
)
slowest_ga <- min(ga_ratio)

current$close()
peer$close()

print(version_table, row.names = FALSE)
print(memory_table, row.names = FALSE)
print(speed_table, row.names = FALSE)
print(quality_table, row.names = FALSE)

write_section("velmo", c(
  "## velmo() against its previous release, plain routines and GA",
  "",
  sprintf(paste(
    "`Rscript bench/velmo.R` (with GA %s in a private library). Time per",
    "generation is a whole run's time divided by its generations, the",
    "median of interleaved rounds; speedups are the medians of the ratios",
    "round by round. The previous release (%s, built from",
    "git) and the current one (%s) run in two R sessions side by side,",
    "each timing its own runs; \"same work\" is the current `velmo()` with",
    "`mutation_sd = 0.1, elitism = 0`, which makes the previous release's",
    "run draw for draw (checked), \"its defaults\" adds the adaptive",
    "mutation step and 5%% elitism."),
    as.character(packageVersion("GA")), versions[["previous"]], versions[["current"]]),
  "",
  markdown_table(version_table),
  "",
  sprintf(paste(
    "Peak memory of a 3-generation run at P=%d, G=%d (a population-sized",
    "matrix is %.1f MiB), beyond what the session held before (the",
    "reference data), from `gc()`'s maximum of vector memory used:"),
    large$population_size, large$shape$genes, matrix_mib),
  "",
  markdown_table(memory_table),
  "",
  sprintf(paste(
    "On the example data (`all_expression`, %d genes, %d samples,",
    "population %d, %d generations), against the bare chain of the",
    "registered routines making the draws `velmo()` makes, `velmo()` with",
    "one feature at a time, and GA, each contender in a fresh R session",
    "(Velmo alone, or Velmo and GA) since R's garbage collector takes",
    "longer the more a session holds:"),
    nrow(all_expression), ncol(all_expression), 100L, generations),
  "",
  markdown_table(speed_table),
  "",
  sprintf(paste(
    "Beside the routines' time (medians of the differences round by round,",
    "since this machine's times drift by more than they differ): the",
    "driver's bookkeeping (argument checks, history, best individual,",
    "stopping rules, the fitness hook, the result) costs %s (target: below",
    "5%%); scaling the mutation steps to the data's units costs %s (%s in",
    "the bare chain: two passes of R arithmetic over the offspring);",
    "elitism costs %s (finding and copying the best rows, and the copy of",
    "the population that R makes before it writes them, since a routine's",
    "result is marked as referenced); in all %s. The fastest GA setup",
    "takes %.1fx as long per generation as `velmo()` (target: at least",
    "3x; the median of the ratios over rounds that ran each GA setup next to",
    "`velmo()`, %s for the three setups in the table's order). GA calls its fitness once per new individual; in the last two",
    "setups that call does nothing and `postFitness` scores the whole",
    "population with Velmo's compiled routine, GA's fairest setup for this",
    "problem."),
    format_percent(costs[["bookkeeping"]]), format_percent(costs[["scaling"]]),
    format_percent(costs[["scaling_alone"]]), format_percent(costs[["elitism"]]),
    format_percent(costs[["all"]]), slowest_ga,
    paste(format_ratio(ga_ratio), collapse = ", ")),
  "",
  sprintf(paste(
    "Best fitness after %d generations, as the fraction by which it lies",
    "above the exact optimum (the individual of the row means, fitness",
    "%s), over seeds %d to %d:"), generations,
    format(round(optimum, 2), big.mark = ","), min(seeds), max(seeds)),
  "",
  markdown_table(quality_table),
  "",
  machine_line()
))
if (!identical(Sys.getenv("VELMO_TARGET"), "no")) source(file.path("bench", "target.R"))
