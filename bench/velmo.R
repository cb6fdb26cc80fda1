# velmo() against the same loop written in plain R with the exported
# operators, against the bare chain of the registered routines (the
# operators' own time), and against the CRAN package GA on the same problem:
# real-valued individuals over the genes of all_expression, population 100,
# fitness the squared error to every sample (GA maximises its negation),
# 100 generations.
#
# GA is a benchmark peer only, never a dependency: install it into a private
# library and put that on R_LIBS, e.g.
#   Rscript -e 'install.packages("GA", lib = "/tmp/lib-bench")'
#   R_LIBS=/tmp/lib-bench Rscript bench/velmo.R
# Run from the package root after installing Velmo.
suppressPackageStartupMessages({
  library(Velmo)
  library(bench)
})
if (!requireNamespace("GA", quietly = TRUE)) {
  stop("GA is not installed: see the comment at the top of bench/velmo.R")
}
source(file.path("bench", "report.R"))

reference <- all_expression
population_size <- 100L
generations <- 100L
num_parents <- 34L       # velmo()'s defaults for a population of 100
num_offspring <- 100L
mutation_rate <- 0.2
num_replaced <- 100L
optimum <- evaluate_fitness(reference, matrix(rowMeans(reference), nrow = 1L))

# The loop a user would write with the exported (argument-checking)
# operators, keeping the best individual ever seen as velmo() does.
plain_loop <- function() {
  population <- initialize_population(reference, population_size)
  best <- NULL
  best_fitness <- Inf
  for (generation in 0:generations) {
    fitness <- evaluate_fitness(reference, population)
    row <- which.min(fitness)
    if (fitness[row] < best_fitness) {
      best <- population[row, ]
      best_fitness <- fitness[row]
    }
    if (generation == generations) break
    parents <- selection(population, fitness, num_parents)
    offspring <- crossover(parents, num_offspring)
    offspring <- mutation(offspring, mutation_rate)
    population <- replacement(population, offspring, num_replaced)
  }
  list(best = best, best_fitness = best_fitness, population = population)
}

# The registered routines alone: what any driver must spend.
bare_chain <- function() {
  population <- Velmo:::initialize_population_cpp(reference, population_size)
  for (generation in seq_len(generations)) {
    fitness <- Velmo:::evaluate_fitness_cpp(reference, population)
    parents <- Velmo:::selection_cpp(population, fitness, num_parents)
    offspring <- Velmo:::crossover_cpp(parents, num_offspring)
    offspring <- Velmo:::mutation_cpp(offspring, mutation_rate)
    population <- Velmo:::replacement_cpp(population, offspring, num_replaced)
  }
  fitness <- Velmo:::evaluate_fitness_cpp(reference, population)
  list(population = population, fitness = fitness)
}

run_velmo <- function() {
  velmo(reference, population_size = population_size,
        generations = generations, num_parents = num_parents,
        num_offspring = num_offspring, mutation_rate = mutation_rate,
        num_replaced = num_replaced, progress = FALSE)
}

# GA with its default real-valued operators (fitness-proportional selection
# with linear scaling, local arithmetic crossover, uniform random mutation,
# 5% elitism), searching the box spanned by the data.
lower <- apply(reference, 1, min)
upper <- apply(reference, 1, max)
fitness_r <- function(x) -sum((reference - x)^2)
fitness_native <- function(x) -Velmo:::evaluate_fitness_cpp(reference, matrix(x, nrow = 1L))
run_ga <- function(fitness, seed) {
  GA::ga(type = "real-valued", fitness = fitness, lower = lower, upper = upper,
         popSize = population_size, maxiter = generations, monitor = FALSE,
         seed = seed)
}

# The three Velmo contenders make the same draws, so they must agree exactly.
set.seed(1)
fit <- run_velmo()
set.seed(1)
loop <- plain_loop()
set.seed(1)
chain <- bare_chain()
stopifnot(
  identical(unname(fit$best), loop$best),
  identical(fit$best_fitness, loop$best_fitness),
  identical(fit$population, loop$population),
  identical(fit$population, chain$population),
  identical(fit$fitness, chain$fitness)
)

# Each round runs every contender once, in random order and from the same
# seed, so that load from other processes hits all of them alike; a
# contender's time is its median over the rounds. A full garbage collection
# before each run keeps one contender from paying for another's garbage. The
# overhead of velmo() is
# taken pairwise, round by round, against the bare chain.
time_rounds <- function(exprs, rounds) {
  env <- parent.frame()
  times <- matrix(NA_real_, rounds, length(exprs),
                  dimnames = list(NULL, names(exprs)))
  for (r in seq_len(rounds)) {
    for (name in sample(names(exprs))) {
      set.seed(r)
      invisible(gc(verbose = FALSE))
      started <- bench::hires_time()
      eval(exprs[[name]], env)
      times[r, name] <- bench::hires_time() - started
    }
  }
  times
}

velmo_rounds <- 40
ga_rounds <- 5
velmo_times <- time_rounds(list(
  velmo = quote(run_velmo()),
  plain_loop = quote(plain_loop()),
  bare_chain = quote(bare_chain())
), velmo_rounds)
ga_times <- time_rounds(list(
  ga_r = quote(run_ga(fitness_r, seed = 1)),
  ga_native = quote(run_ga(fitness_native, seed = 1))
), ga_rounds)
per_generation <- c(apply(velmo_times, 2, median), apply(ga_times, 2, median)) /
  generations

# Quality after 100 generations, over several seeds: how far the best
# fitness lies above the exact optimum (the row means).
seeds <- 1:5
gap <- function(f) (f - optimum) / optimum
quality <- sapply(seeds, function(seed) {
  set.seed(seed)
  v <- run_velmo()
  g <- run_ga(fitness_r, seed = seed)
  c(velmo = gap(v$best_fitness), ga = gap(-g@fitnessValue))
})

overhead <- median((velmo_times[, "velmo"] - velmo_times[, "bare_chain"]) /
                   velmo_times[, "bare_chain"])
speedup <- per_generation[["ga_r"]] / per_generation[["velmo"]]

ms <- function(x) sprintf("%.2f", 1000 * x)
pct <- function(x) sprintf("%.2f%%", 100 * x)
table <- data.frame(
  contender = c("velmo()",
                "plain-R loop of the exported operators",
                "bare chain of the registered routines",
                "GA::ga(), fitness in plain R",
                "GA::ga(), fitness by Velmo's routine"),
  `ms per generation` = ms(per_generation[c("velmo", "plain_loop", "bare_chain",
                                             "ga_r", "ga_native")]),
  `relative to velmo()` = sprintf("%.2fx", per_generation[c("velmo", "plain_loop",
                                                            "bare_chain", "ga_r",
                                                            "ga_native")] /
                                    per_generation[["velmo"]]),
  check.names = FALSE
)
quality_table <- data.frame(
  contender = c("velmo()", "GA::ga()"),
  `median above optimum` = pct(apply(quality, 1, median)),
  best = pct(apply(quality, 1, min)),
  worst = pct(apply(quality, 1, max)),
  check.names = FALSE
)

print(table, row.names = FALSE)
print(quality_table, row.names = FALSE)
cat(sprintf("velmo() overhead over the bare chain: %s; GA (plain-R fitness) / velmo(): %.1fx\n",
            pct(overhead), speedup))

write_section("velmo", c(
  "## velmo() against plain R and GA",
  "",
  sprintf(paste(
    "`Rscript bench/velmo.R` (with GA %s in a private library). The problem:",
    "real-valued individuals over the %d genes of `all_expression`",
    "(%d samples), population %d, %d generations, fitness the squared error",
    "to every sample (GA maximises its negation; GA searches the box spanned",
    "by the data with its default operators). Velmo runs with",
    "`num_parents = %d`, `num_offspring = num_replaced = %d`,",
    "`mutation_rate = %s`. Time per generation is a whole run's time divided",
    "by %d, the median of %d interleaved rounds (%d for GA). The three Velmo",
    "rows make the same draws and give identical results, which the script",
    "checks."),
    as.character(packageVersion("GA")), nrow(reference), ncol(reference),
    population_size, generations, num_parents, num_offspring,
    format(mutation_rate), generations, velmo_rounds, ga_rounds),
  "",
  markdown_table(table),
  "",
  sprintf(paste(
    "`velmo()` is %.1fx faster per generation than `GA::ga()` with its",
    "fitness written in plain R (target: at least 5x). Its own bookkeeping",
    "(argument checks, best-ever individual, history, the evaluator hook) costs",
    "%s of the registered routines' time (median of the paired rounds;",
    "target: below 10%%)."),
    speedup, pct(overhead)),
  "",
  paste(
    "GA calls its fitness function once per new individual. Velmo's routine",
    "walks the whole reference matrix once per call, whatever the number of",
    "individuals, so it pays off for a population at once (as `velmo()`",
    "calls it) and not one individual at a time: hence the last row."),
  "",
  sprintf(paste(
    "Best fitness after %d generations, as the fraction by which it lies above",
    "the exact optimum (the individual of the row means, fitness %s), over",
    "seeds %d to %d:"), generations, format(round(optimum, 2), big.mark = ","),
    min(seeds), max(seeds)),
  "",
  markdown_table(quality_table),
  "",
  paste(
    "Both run with their defaults, untuned: GA's mutation replaces a gene by",
    "a uniform draw over the gene's whole range, Velmo's adds a normal step",
    "of standard deviation 0.1."),
  "",
  machine_line()
))
