# Crossover, mutation and replacement against their floors (the random draws
# they must make plus one pass over the memory they must write, done by R
# itself) and against straightforward implementations with checked element
# access (bench/baseline_operators.cpp). Results are checked to be identical
# before anything is timed. Run from the package root after installing:
#   Rscript bench/operators.R
suppressPackageStartupMessages({
  library(Velmo)
  library(bench)
})
source(file.path("bench", "report.R"))
source(file.path("tests", "testthat", "helper-generation.R"))
Rcpp::sourceCpp(file.path("bench", "baseline_operators.cpp"))

invisible(keep_freed_memory())

# The package's own wrappers, which call the registered routines.
crossover <- Velmo:::crossover_cpp
mutation <- Velmo:::mutation_cpp
replacement <- Velmo:::replacement_cpp

# R's own duplicate of a matrix: the copy every mutation and replacement makes.
copy_of <- function(x) {
  x[1L] <- x[1L]
  x
}

# Same result and same generator state afterwards, under a few seeds.
same_draws <- function(f, g, seeds = c(1L, 99L, 2024L)) {
  for (seed in seeds) {
    set.seed(seed)
    a <- f()
    state_a <- .Random.seed
    set.seed(seed)
    b <- g()
    if (!identical(a, b) || !identical(state_a, .Random.seed)) return(FALSE)
  }
  TRUE
}

# Rounds interleave the contenders so that load from other processes hits all
# of them alike; each contender's time is its best round median.
time_all <- function(exprs, rounds = 7, iterations = 15) {
  env <- parent.frame()
  times <- matrix(NA_real_, rounds, length(exprs), dimnames = list(NULL, names(exprs)))
  for (r in seq_len(rounds)) {
    for (name in sample(names(exprs))) {
      m <- bench::mark(exprs = exprs[name], env = env, iterations = iterations,
                       check = FALSE, filter_gc = FALSE, memory = FALSE)
      times[r, name] <- as.numeric(m$median)
    }
  }
  apply(times, 2, min)
}

shapes <- list(
  list(label = "1000 x 2000", N = 1000L, G = 2000L, P = 500L, rounds = 7, iterations = 15),
  list(label = "20 x 10", N = 20L, G = 10L, P = 10L, rounds = 7, iterations = 2000)
)

rows <- list()
unbuffered <- list()
add_row <- function(operator, shape, t, checked) {
  rows[[length(rows) + 1]] <<- data.frame(
    operator = operator, shape = shape,
    native_us = t[["native"]] * 1e6, floor_us = t[["floor"]] * 1e6,
    baseline_us = t[["baseline"]] * 1e6,
    native_over_floor = t[["native"]] / t[["floor"]],
    baseline_over_native = t[["baseline"]] / t[["native"]],
    identical = checked
  )
}

for (s in shapes) {
  set.seed(1)
  N <- s$N
  G <- s$G
  population <- matrix(rnorm(N * G), N, G)
  parents <- population[seq_len(s$P), , drop = FALSE]
  offspring <- matrix(rnorm(N * G), N, G)
  small <- N * G <= 1000

  checked <- same_draws(function() crossover(parents, N), function() baseline_crossover(parents, N)) &&
    (!small || same_draws(function() crossover(parents, N), function() ref_crossover(parents, N)))
  t <- time_all(list(
    native = quote(crossover(parents, N)),
    floor = quote({ runif(2 * N); matrix(0, N, G) }),
    baseline = quote(baseline_crossover(parents, N))
  ), s$rounds, s$iterations)
  add_row("crossover", sprintf("%d parents x %d genes -> %d", s$P, G, N), t, checked)

  for (rate in c(0.01, 1)) {
    set.seed(2)
    mutated_cells <- sum(mutation(offspring, rate) != offspring)
    checked <- same_draws(function() mutation(offspring, rate), function() baseline_mutation(offspring, rate)) &&
      (!small || same_draws(function() mutation(offspring, rate), function() ref_mutation(offspring, rate)))
    t <- time_all(list(
      native = quote(mutation(offspring, rate)),
      floor = quote({ runif(N * G); rnorm(mutated_cells, 0, 0.1); copy_of(offspring) }),
      baseline = quote(baseline_mutation(offspring, rate))
    ), s$rounds, s$iterations)
    add_row(sprintf("mutation, rate %g", rate), s$label, t, checked)
  }

  for (k in c(N, N %/% 10L)) {
    checked <- same_draws(function() replacement(population, offspring, k),
                          function() baseline_replacement(population, offspring, k)) &&
      same_draws(function() replacement(population, offspring, k),
                 function() unbuffered_replacement(population, offspring, k)) &&
      (!small || same_draws(function() replacement(population, offspring, k),
                            function() ref_replacement(population, offspring, k)))
    t <- time_all(list(
      native = quote(replacement(population, offspring, k)),
      floor = quote({ copy_of(population); runif(k) }),
      baseline = quote(baseline_replacement(population, offspring, k)),
      unbuffered = quote(unbuffered_replacement(population, offspring, k))
    ), s$rounds, s$iterations)
    shape <- sprintf("%s, %d rows replaced", s$label, k)
    unbuffered[[shape]] <- t[["unbuffered"]] / t[["native"]]
    add_row("replacement", shape, t, checked)
  }
}

results <- do.call(rbind, rows)
print(results, digits = 3)

unbuffered_text <- paste(sprintf("%.2fx at %s", unlist(unbuffered), names(unbuffered)),
                         collapse = ", ")

write_section("operators", c(
  "## Crossover, mutation and replacement",
  "",
  "`Rscript bench/operators.R`. Each operator's floor is done by R itself:",
  "crossover `runif(2 * n)` plus `matrix(0, n, G)`; mutation `runif(N * G)`",
  "plus `rnorm()` of as many cells as the rate mutated plus one copy of the",
  "matrix; replacement one copy of the population plus `runif(num_replaced)`.",
  "The baselines (`bench/baseline_operators.cpp`) are the operators' loops",
  "with Rcpp's checked element access and `Rcpp::clone`. Times are the best",
  "of 7 interleaved rounds' medians, in microseconds; `identical` says that",
  "result and `.Random.seed` matched the baseline (and, for the small shape,",
  "the plain-R transcriptions) under three seeds. The script keeps freed",
  "memory in the process (glibc `mallopt`), so that no contender pays for",
  "page faults on fresh memory that another one is spared.",
  "",
  markdown_table(results),
  "",
  paste0("Replacement draws its targets into a buffer of `num_replaced` ints ",
         "first, so it can copy and overwrite the population column by column ",
         "in one pass (a result of 4 MiB or more goes through a buffer of one ",
         "column and cache-bypassing stores). Without these buffers (copy first, ",
         "then one strided store per gene) it takes ", unbuffered_text, " as long."),
  "",
  machine_line()
))
