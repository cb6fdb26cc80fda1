# Fitness and parent selection against straightforward implementations with
# checked element access (bench/baseline_fitness_selection.cpp) and, for
# fitness, against plain R (the tests' transcription: loops over genes and
# samples, arithmetic across individuals). Every result is checked to be
# identical before anything is timed. Run from the package root after
# installing:
#   Rscript bench/fitness_selection.R
suppressPackageStartupMessages({
  library(Velmo)
  library(bench)
})
source(file.path("bench", "report.R"))
source(file.path("tests", "testthat", "helper-fitness.R"))
Rcpp::sourceCpp(file.path("bench", "baseline_fitness_selection.cpp"))

evaluate_fitness <- function(reference_data, population) {
  .Call("_Velmo_evaluate_fitness_cpp", reference_data, population)
}
selection <- function(population, fitness, k) {
  .Call("_Velmo_selection_cpp", population, fitness, k)
}

# Rounds interleave the contenders so that load from other processes hits all
# of them alike; each contender's time is its best round median.
time_all <- function(exprs, iterations, rounds) {
  env <- parent.frame()
  times <- matrix(NA_real_, rounds, length(exprs), dimnames = list(NULL, names(exprs)))
  for (r in seq_len(rounds)) {
    for (name in sample(names(exprs))) {
      m <- bench::mark(exprs = exprs[name], env = env, iterations = iterations[[name]],
                       check = FALSE, filter_gc = FALSE, memory = FALSE)
      times[r, name] <- as.numeric(m$median)
    }
  }
  apply(times, 2, min)
}

allocated <- function(expr) {
  m <- bench::mark(exprs = list(x = expr), env = parent.frame(), iterations = 1,
                   check = FALSE, filter_gc = FALSE, memory = TRUE)
  as.numeric(m$mem_alloc)
}

bytes <- function(x) {
  if (x >= 2^20) sprintf("%.2f MiB", x / 2^20) else sprintf("%.1f KiB", x / 2^10)
}

milliseconds <- function(x) sprintf("%.3g", x * 1000)
ratio <- function(x) sprintf("%.1fx", x)

set.seed(20240601)
rows <- list()

fitness_shapes <- list(
  list(P = 200L, G = 2000L, S = 128L, rounds = 5, it = c(package = 50, loop = 3, plain_r = 1)),
  list(P = 100L, G = 12625L, S = 128L, rounds = 5, it = c(package = 20, loop = 2, plain_r = 1)),
  list(P = 50L, G = 100L, S = 20L, rounds = 7, it = c(package = 2000, loop = 500, plain_r = 5))
)
for (shape in fitness_shapes) {
  reference <- spread_matrix(shape$G, shape$S)
  population <- spread_matrix(shape$P, shape$G)
  mine <- evaluate_fitness(reference, population)
  stopifnot(identical(mine, baseline_fitness(reference, population)),
            identical(mine, ref_evaluate_fitness(reference, population)))
  t <- time_all(list(
    package = quote(evaluate_fitness(reference, population)),
    loop = quote(baseline_fitness(reference, population)),
    plain_r = quote(ref_evaluate_fitness(reference, population))
  ), shape$it, shape$rounds)
  mem <- allocated(quote(evaluate_fitness(reference, population)))
  rows[[length(rows) + 1]] <- data.frame(
    operator = "fitness",
    shape = sprintf("P=%d G=%d S=%d", shape$P, shape$G, shape$S),
    `package ms` = milliseconds(t[["package"]]),
    `checked loop ms` = milliseconds(t[["loop"]]),
    `vs loop` = ratio(t[["loop"]] / t[["package"]]),
    `plain R ms` = milliseconds(t[["plain_r"]]),
    `vs plain R` = ratio(t[["plain_r"]] / t[["package"]]),
    `R memory per call` = bytes(mem),
    result = bytes(as.numeric(object.size(mine))),
    check.names = FALSE
  )
}

selection_shapes <- list(
  list(N = 100000L, k = 50000L, G = 20L, rounds = 3, it = c(package = 50, loop = 1)),
  list(N = 1000L, k = 500L, G = 20L, rounds = 7, it = c(package = 2000, loop = 200))
)
for (shape in selection_shapes) {
  population <- matrix(rnorm(shape$N * shape$G), shape$N, shape$G)
  # Ties, and values that are never chosen, as a real run produces them.
  fitness <- round(rexp(shape$N), 3)
  fitness[sample(shape$N, shape$N %/% 100)] <- rep_len(c(NA, NaN, Inf), shape$N %/% 100)
  mine <- selection(population, fitness, shape$k)
  stopifnot(identical(mine, baseline_selection(population, fitness, shape$k)))
  t <- time_all(list(
    package = quote(selection(population, fitness, shape$k)),
    loop = quote(baseline_selection(population, fitness, shape$k))
  ), shape$it, shape$rounds)
  mem <- allocated(quote(selection(population, fitness, shape$k)))
  rows[[length(rows) + 1]] <- data.frame(
    operator = "selection",
    shape = sprintf("N=%d k=%d G=%d", shape$N, shape$k, shape$G),
    `package ms` = milliseconds(t[["package"]]),
    `checked loop ms` = milliseconds(t[["loop"]]),
    `vs loop` = ratio(t[["loop"]] / t[["package"]]),
    `plain R ms` = "",
    `vs plain R` = "",
    `R memory per call` = bytes(mem),
    result = bytes(as.numeric(object.size(mine))),
    check.names = FALSE
  )
}

table <- do.call(rbind, rows)
print(table, row.names = FALSE)

write_section("fitness-selection", c(
  "## Fitness and parent selection",
  "",
  paste("`Rscript bench/fitness_selection.R`. The package's operators against",
        "the straightforward loops with checked element access",
        "(`bench/baseline_fitness_selection.cpp`: fitness one individual, gene",
        "and sample at a time; selection a repeated minimum scan) and, for",
        "fitness, against plain R (the tests' transcription). All results are",
        "identical, which the script checks first. Times are medians in",
        "milliseconds, the best of interleaved rounds; memory is what R",
        "allocates per call (bench's `mem_alloc`) next to the size of the",
        "result; the 2.5 KiB between them, the same for every shape, is the",
        "context R allocates for the unwind protection around the result's",
        "allocation. Outside R's heap, fitness keeps two blocks of 128 doubles",
        "on the stack, and selection one `int` per eligible row."),
  "",
  markdown_table(table),
  "",
  machine_line()
))
