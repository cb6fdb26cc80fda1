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
# Run from the package root after installing Velmo.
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
  source_dir <- tempfile("velmo-baseline-src-")
  dir.create(baseline_lib)
  dir.create(source_dir)
  status <- system(sprintf("git archive %s | tar -x -C %s && R CMD INSTALL --no-test-load -l %s %s >%s 2>&1",
                           baseline_rev, shQuote(source_dir), shQuote(baseline_lib),
                           shQuote(source_dir), shQuote(file.path(baseline_lib, "install.log"))))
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
  reference <- if (identical(shape, "example")) {
    Velmo::all_expression
  } else {
    set.seed(99)
    matrix(stats::rnorm(shape$genes * shape$samples), shape$genes, shape$samples)
  }
  set.seed(seed)
  started <- proc.time()[["elapsed"]]
  fit <- do.call(Velmo::velmo, c(list(reference, progress = FALSE), args))
  if (value) fit else proc.time()[["elapsed"]] - started
}

# Peak memory of a run beyond what the session held before it, from gc()'s
# maximum of vector cells used.
peak_run <- function(shape, args) {
  set.seed(99)
  reference <- matrix(stats::rnorm(shape$genes * shape$samples), shape$genes, shape$samples)
  invisible(gc(reset = TRUE))
  before <- gc()[2, 6]
  set.seed(1)
  fit <- do.call(Velmo::velmo, c(list(reference, progress = FALSE), args))
  invisible(fit)
  gc()[2, 6] - before
}

shapes <- list(
  example = list(label = "example data, defaults (P=100, G=500, S=128)",
                 shape = "example", generations = 100L, rounds = 9),
  large = list(label = "P=400, G=12625, S=128",
               shape = list(genes = 12625L, samples = 128L),
               generations = 10L, rounds = 5, population_size = 400L)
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
  times <- median_time(time_rounds(exprs, rounds = s$rounds, self_timed = TRUE)) /
    s$generations
  version_rows[[name]] <- data.frame(
    shape = s$label,
    `previous ms per generation` = format_ms(times[["previous"]]),
    `current, same work` = format_ms(times[["current_same_work"]]),
    speedup = format_ratio(times[["previous"]] / times[["current_same_work"]]),
    `current, its defaults` = format_ms(times[["current_defaults"]]),
    `speedup with defaults` = format_ratio(times[["previous"]] / times[["current_defaults"]]),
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

# In this session from here on: the example data with velmo()'s defaults.
reference <- all_expression
population_size <- 100L
generations <- 100L
optimum <- evaluate_fitness(reference, matrix(rowMeans(reference), nrow = 1L))

# The registered routines alone, making the draws velmo() makes with its
# defaults: what any driver must spend. With `scaled = TRUE` the chain also
# does what the adaptive step adds to mutation in R: it mutates negative
# zeros and adds the scaled steps to the offspring.
bare_chain <- function(scaled = FALSE) {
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
  Velmo:::evaluate_fitness_cpp(reference, population)
}

# velmo() with one feature at a time: the differences of whole runs are what
# each costs beside the routines. (Replacing the routines by stubs instead
# would change what the driver copies: R copies a matrix it writes into when
# that matrix is also referenced elsewhere.)
run_with <- function(...) {
  velmo(reference, generations = generations, progress = FALSE, ...)
}

run_velmo <- function(seed = 1) {
  set.seed(seed)
  velmo(reference, generations = generations, progress = FALSE)
}

# GA in three setups, searching the box spanned by the data, population 100,
# 100 generations. Its fitness is maximised, so it gets the negated error.
lower <- apply(reference, 1, min)
upper <- apply(reference, 1, max)
velmo_step <- Velmo:::mutation_base(reference)
# (1) Its defaults, with the fitness of one individual in plain R.
ga_default <- function(seed) {
  GA::ga(type = "real-valued", fitness = function(x) -sum((reference - x)^2),
         lower = lower, upper = upper, popSize = population_size,
         maxiter = generations, monitor = FALSE, seed = seed)
}
# (2) Its defaults, with the whole population scored in one call of
# Velmo's routine after each generation (postFitness), the per-individual
# fitness doing nothing.
score_all <- function(object) {
  object@fitness <- -Velmo:::evaluate_fitness_cpp(reference, object@population)
  object
}
ga_vectorised <- function(seed) {
  GA::ga(type = "real-valued", fitness = function(x) 0, postFitness = score_all,
         lower = lower, upper = upper, popSize = population_size,
         maxiter = generations, monitor = FALSE, seed = seed)
}
# (3) As (2), started from Velmo's first population, with tournament
# selection and a mutation like Velmo's: every gene of every offspring, with
# probability 0.2, shifted by a normal step of Velmo's starting size.
normal_mutation <- function(object, parent) {
  x <- as.vector(object@population[parent, ])
  hit <- stats::runif(length(x)) < 0.2
  x[hit] <- x[hit] + stats::rnorm(sum(hit), 0, velmo_step)
  x
}
ga_tuned <- function(seed) {
  set.seed(seed)
  first <- Velmo::initialize_population(reference, population_size)
  GA::ga(type = "real-valued", fitness = function(x) 0, postFitness = score_all,
         lower = lower, upper = upper, popSize = population_size,
         maxiter = generations, monitor = FALSE, seed = seed,
         suggestions = first, selection = GA::gareal_tourSelection,
         mutation = normal_mutation, pmutation = 1)
}

velmo_times <- time_rounds(list(
  velmo = quote(run_velmo()),
  bare_chain = quote(bare_chain()),
  scaled_chain = quote(bare_chain(scaled = TRUE)),
  plain = quote(run_with(mutation_sd = 0.1, elitism = 0)),
  no_elitism = quote(run_with(elitism = 0))
), rounds = 41)
ga_times <- time_rounds(list(
  ga_default = quote(ga_default(1)),
  ga_vectorised = quote(ga_vectorised(1)),
  ga_tuned = quote(ga_tuned(1))
), rounds = 3)
per_generation <- c(median_time(velmo_times), median_time(ga_times)) / generations

seeds <- 1:5
gap <- function(f) (f - optimum) / optimum
quality <- sapply(seeds, function(seed) {
  c(velmo = gap(run_velmo(seed)$best_fitness),
    ga_default = gap(-ga_default(seed)@fitnessValue),
    ga_vectorised = gap(-ga_vectorised(seed)@fitnessValue),
    ga_tuned = gap(-ga_tuned(seed)@fitnessValue))
})

# What each part of the driver costs, as a share of the routines' time.
chain <- per_generation[["bare_chain"]]
costs <- c(
  bookkeeping = per_generation[["plain"]] - chain,
  scaling = per_generation[["no_elitism"]] - per_generation[["plain"]],
  scaling_alone = per_generation[["scaled_chain"]] - chain,
  elitism = per_generation[["velmo"]] - per_generation[["no_elitism"]],
  all = per_generation[["velmo"]] - chain
) / chain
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
slowest_ga <- min(per_generation[c("ga_default", "ga_vectorised", "ga_tuned")]) /
  per_generation[["velmo"]]

current$close()
previous$close()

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
    "median of interleaved rounds. The previous release (%s, built from",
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
    "one feature at a time, and GA:"),
    nrow(reference), ncol(reference), population_size, generations),
  "",
  markdown_table(speed_table),
  "",
  sprintf(paste(
    "Beside the routines' time, as differences of the medians: the",
    "driver's bookkeeping (argument checks, history, best individual,",
    "stopping rules, the fitness hook, the result) costs %s (target: below",
    "5%%); scaling the mutation steps to the data's units costs %s (%s in",
    "the bare chain: two passes of R arithmetic over the offspring);",
    "elitism costs %s (finding and copying the best rows, and the copy of",
    "the population that R makes before it writes them, since a routine's",
    "result is marked as referenced); in all %s. The fastest GA setup",
    "takes %.1fx as long per generation as `velmo()` (target: at least",
    "3x). GA calls its fitness once per new individual; in the last two",
    "setups that call does nothing and `postFitness` scores the whole",
    "population with Velmo's compiled routine, GA's fairest setup for this",
    "problem."),
    format_percent(costs[["bookkeeping"]]), format_percent(costs[["scaling"]]),
    format_percent(costs[["scaling_alone"]]), format_percent(costs[["elitism"]]),
    format_percent(costs[["all"]]), slowest_ga),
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
