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

# velmo() with every routine replaced by a stub that returns a result made
# beforehand: what remains is its own R-level work (argument checks, the
# best-ever individual, the history, the evaluator hook, the result). The
# stubbed fitness never improves after the first generation, so the copy of
# a new best individual is made once; it costs microseconds.
bookkeeping_only <- local({
  set.seed(1)
  population <- Velmo:::initialize_population_cpp(reference, population_size)
  fitness <- Velmo:::evaluate_fitness_cpp(reference, population)
  parents <- Velmo:::selection_cpp(population, fitness, num_parents)
  offspring <- Velmo:::crossover_cpp(parents, num_offspring)
  stubs <- new.env(parent = asNamespace("Velmo"))
  selections <- 0L
  stubs$initialize_population_cpp <- function(reference_data, population_size) population
  stubs$selection_cpp <- function(population, fitness, num_parents) {
    selections <<- selections + 1L
    parents
  }
  stubs$crossover_cpp <- function(parents, num_offspring) offspring
  stubs$mutation_cpp <- function(offspring, mutation_rate) offspring
  stubs$replacement_cpp <- function(population, offspring, num_replaced) population
  stubs$fitness_evaluator <- function(reference_data, cluster = NULL) {
    list(evaluate = function(population) fitness, finish = function() invisible(NULL))
  }
  driver <- velmo
  environment(driver) <- stubs
  function(count = FALSE) {
    if (count) {
      selections <<- 0L
      driver(reference, generations = 3L, progress = FALSE)
      return(selections)
    }
    driver(reference, population_size = population_size,
           generations = generations, num_parents = num_parents,
           num_offspring = num_offspring, mutation_rate = mutation_rate,
           num_replaced = num_replaced, progress = FALSE)
  }
})
# The stubs are what velmo() calls, so the row measures what it says.
stopifnot(bookkeeping_only(count = TRUE) == 3L)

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
  bare_chain = quote(bare_chain()),
  bookkeeping = quote(bookkeeping_only())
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

overhead <- per_generation[["bookkeeping"]] / per_generation[["bare_chain"]]
paired <- median((velmo_times[, "velmo"] - velmo_times[, "bare_chain"]) /
                 velmo_times[, "bare_chain"])
spread <- stats::IQR(velmo_times[, "bare_chain"]) / median(velmo_times[, "bare_chain"])
speedup <- per_generation[["ga_r"]] / per_generation[["velmo"]]

ms <- function(x) sprintf("%.3f", 1000 * x)
pct <- function(x) sprintf("%.2f%%", 100 * x)
rows <- c(velmo = "velmo()",
          plain_loop = "plain-R loop of the exported operators",
          bare_chain = "bare chain of the registered routines",
          bookkeeping = "velmo() with stub routines (its own work)",
          ga_r = "GA::ga(), fitness in plain R",
          ga_native = "GA::ga(), fitness by Velmo's routine")
table <- data.frame(
  contender = unname(rows),
  `ms per generation` = ms(per_generation[names(rows)]),
  `relative to velmo()` = sprintf("%.2fx", per_generation[names(rows)] /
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
cat(sprintf(paste("velmo()'s own work: %s of the routines' time",
                  "(paired difference of whole runs: %s, spread %s); GA / velmo(): %.1fx\n"),
            pct(overhead), pct(paired), pct(spread), speedup))

write_section("velmo", c(
  "## velmo() against plain R and GA",
  "",
  sprintf(paste(
    "`Rscript bench/velmo.R` (with GA %s in a private library). The problem:",
    "real-valued individuals over the %d genes of `all_expression`",
    "(%d samples), population %d, %d generations, fitness the squared error",
    "to every sample (GA maximises its negation and searches the box spanned",
    "by the data with its default operators). Velmo runs with",
    "`num_parents = %d`, `num_offspring = num_replaced = %d`,",
    "`mutation_rate = %s`. Time per generation is a whole run's time divided",
    "by %d, the median of %d interleaved rounds (%d for GA). The first three",
    "Velmo rows make the same draws and give identical results, which the",
    "script checks; the stub row is `velmo()` with every routine replaced by",
    "one that returns a result made beforehand."),
    as.character(packageVersion("GA")), nrow(reference), ncol(reference),
    population_size, generations, num_parents, num_offspring,
    format(mutation_rate), generations, velmo_rounds, ga_rounds),
  "",
  markdown_table(table),
  "",
  sprintf(paste(
    "`velmo()` is %.1fx faster per generation than `GA::ga()` with its",
    "fitness written in plain R (target: at least 5x). Its own R-level work",
    "(argument checks, best-ever individual, history, the evaluator hook,",
    "the result) costs %s of the registered routines' time (target: below",
    "10%%). Taken instead as the difference of whole runs, `velmo()` against",
    "the bare chain round by round, it is %s (median); the bare chain's own",
    "run times spread by %s (interquartile range over median) on this",
    "machine, which other jobs shared."),
    speedup, pct(overhead), pct(paired), pct(spread)),
  "",
  sprintf(paste(
    "GA calls its fitness function once per new individual; even with",
    "Velmo's routine as that function it takes %.1fx as long per generation",
    "as `velmo()`, which scores the whole population in one call."),
    per_generation[["ga_native"]] / per_generation[["velmo"]]),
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
