# Crossover, mutation and replacement against the least they must do
# (bench/limits.cpp: the bare draws of mutation, a copy of the population
# for replacement; for crossover R's own draws plus an allocation), and
# against the version before (a library holding an earlier build of Velmo,
# named by VELMO_BEFORE). Results and the generator's state are checked to
# be identical to the version before, to straightforward implementations
# with checked element access (bench/baseline_operators.cpp) and, for small
# shapes, to the plain-R transcriptions before anything is timed. Run from
# the package root after installing:
#   VELMO_BEFORE=/path/to/old/library Rscript bench/operators.R
suppressPackageStartupMessages({
  library(Velmo)
  library(bench)
})
source(file.path("bench", "report.R"))
source(file.path("tests", "testthat", "helper-transcriptions.R"))
Rcpp::sourceCpp(file.path("bench", "baseline_operators.cpp"))
Rcpp::sourceCpp(file.path("bench", "limits.cpp"))


# The installed package's own routines, as its namespace holds them: once the
# version before is loaded too, the name "Velmo" could mean either library.
routine <- function(name) get(paste0("_Velmo_", name, "_cpp"), envir = asNamespace("Velmo"))
before_library <- Sys.getenv("VELMO_BEFORE")
before_dll <- if (nzchar(before_library)) {
  dyn.load(file.path(before_library, "Velmo", "libs", "Velmo.so"), local = TRUE, now = TRUE)
}
before_routine <- function(name) {
  if (is.null(before_dll)) NULL else getNativeSymbolInfo(paste0("_Velmo_", name, "_cpp"), before_dll)
}
now <- lapply(c(crossover = "crossover", mutation = "mutation", replacement = "replacement"), routine)
before <- lapply(c(crossover = "crossover", mutation = "mutation", replacement = "replacement"),
                 before_routine)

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

rows <- list()
written_out <- list()
add_row <- function(operator, shape, t, limit, checked) {
  rows[[length(rows) + 1]] <<- data.frame(
    operator = operator, shape = shape,
    native_us = t[["native"]] * 1e6,
    limit_us = t[[limit]] * 1e6,
    native_over_limit = t[["native"]] / t[[limit]],
    before_us = if (is.null(before_dll)) NA else t[["before"]] * 1e6,
    before_over_native = if (is.null(before_dll)) NA else t[["before"]] / t[["native"]],
    identical = checked
  )
}
with_before <- function(exprs, call) {
  if (!is.null(before_dll)) exprs$before <- call
  exprs
}
iterations_for <- function(cells) max(5L, as.integer(round(2e6 / cells)))

# Mutation: the bare loop makes the same unif_rand() and norm_rand() calls.
mutation_shapes <- list(
  list(N = 100L, G = 500L, rate = 0.2),
  list(N = 400L, G = 12625L, rate = 0.2),
  list(N = 1000L, G = 2000L, rate = 0.01),
  list(N = 1000L, G = 2000L, rate = 1),
  list(N = 20L, G = 10L, rate = 0.01),
  list(N = 20L, G = 10L, rate = 1)
)
for (s in mutation_shapes) {
  set.seed(1)
  offspring <- matrix(rnorm(s$N * s$G), s$N, s$G)
  rate <- s$rate
  mutation_now <- now$mutation
  mutation_before <- before$mutation
  native <- function() .Call(mutation_now, offspring, rate)
  checked <- same_draws(native, function() baseline_mutation(offspring, rate)) &&
    (is.null(mutation_before) || same_draws(native, function() .Call(mutation_before, offspring, rate))) &&
    (s$N * s$G > 1000 || same_draws(native, function() ref_mutation(offspring, rate)))
  t <- best_of(with_before(list(
    native = quote(.Call(mutation_now, offspring, rate)),
    draws = quote(mutation_draws(length(offspring), rate)),
    written_out = quote(mutation_draws_written_out(length(offspring), rate))
  ), quote(.Call(mutation_before, offspring, rate))), iterations_for(s$N * s$G), rounds = 9)
  add_row(sprintf("mutation, rate %g", rate), sprintf("%d x %d", s$N, s$G), t, "draws", checked)
  written_out[[sprintf("%d x %d, rate %g", s$N, s$G, rate)]] <- t[["written_out"]] / t[["draws"]]
}

# Replacement: a copy of the population is the least it must write.
replacement_shapes <- list(
  list(N = 400L, G = 12625L, k = 400L),
  list(N = 100L, G = 500L, k = 100L),
  list(N = 1000L, G = 2000L, k = 1000L),
  list(N = 1000L, G = 2000L, k = 100L),
  list(N = 20L, G = 10L, k = 20L)
)
for (s in replacement_shapes) {
  set.seed(1)
  population <- matrix(rnorm(s$N * s$G), s$N, s$G)
  offspring <- matrix(rnorm(s$N * s$G), s$N, s$G)
  k <- s$k
  replacement_now <- now$replacement
  replacement_before <- before$replacement
  native <- function() .Call(replacement_now, population, offspring, k)
  checked <- same_draws(native, function() baseline_replacement(population, offspring, k)) &&
    (is.null(replacement_before) ||
       same_draws(native, function() .Call(replacement_before, population, offspring, k))) &&
    (s$N * s$G > 1000 || same_draws(native, function() ref_replacement(population, offspring, k)))
  t <- best_of(with_before(list(
    native = quote(.Call(replacement_now, population, offspring, k)),
    copy = quote(copy_result(population))
  ), quote(.Call(replacement_before, population, offspring, k))), iterations_for(s$N * s$G), rounds = 9)
  add_row("replacement", sprintf("%d x %d, %d rows replaced", s$N, s$G, k), t, "copy", checked)
}

# Crossover: R's own draws of the pairs plus an allocation of the result.
crossover_shapes <- list(
  list(P = 134L, G = 12625L, N = 400L),
  list(P = 500L, G = 2000L, N = 1000L),
  list(P = 10L, G = 10L, N = 20L)
)
for (s in crossover_shapes) {
  set.seed(1)
  parents <- matrix(rnorm(s$P * s$G), s$P, s$G)
  n <- s$N
  G <- s$G
  crossover_now <- now$crossover
  crossover_before <- before$crossover
  native <- function() .Call(crossover_now, parents, n)
  checked <- same_draws(native, function() baseline_crossover(parents, n)) &&
    (is.null(crossover_before) || same_draws(native, function() .Call(crossover_before, parents, n))) &&
    (s$N * s$G > 1000 || same_draws(native, function() ref_crossover(parents, n)))
  t <- best_of(with_before(list(
    native = quote(.Call(crossover_now, parents, n)),
    floor = quote({ runif(2 * n); matrix(0, n, G) })
  ), quote(.Call(crossover_before, parents, n))), iterations_for(s$N * s$G), rounds = 9)
  add_row("crossover", sprintf("%d parents x %d genes -> %d", s$P, s$G, s$N), t, "floor", checked)
}

results <- do.call(rbind, rows)
print(results, digits = 3)

# One generation's operators at P = 400, G = 12625: the share mutation takes.
generation <- results[c(which(results$shape == "400 x 12625" & grepl("^mutation", results$operator)),
                        which(results$shape == "400 x 12625, 400 rows replaced"),
                        which(results$shape == "134 parents x 12625 genes -> 400")), ]
share <- function(column) generation[[column]][1] / sum(generation[[column]])
share_text <- if (is.null(before_dll)) "" else sprintf(
  paste("Of the three operators here at P = 400, G = 12625 (134 parents, 400",
        "offspring, all replaced), mutation takes %s of the time now and",
        "took %s before; the three take %s ms now against %s ms",
        "before."),
  format_percent(share("native_us"), 0), format_percent(share("before_us"), 0),
  format_ms(sum(generation$native_us) / 1e6, 1, "f"),
  format_ms(sum(generation$before_us) / 1e6, 1, "f"))

table <- results
table$native_over_limit <- format_ratio(table$native_over_limit, suffix = "")
table$before_over_native <- format_ratio(table$before_over_native, suffix = "")

write_section("operators", c(
  "## Crossover, mutation and replacement",
  "",
  paste("`VELMO_BEFORE=<library> Rscript bench/operators.R`, where the library",
        "holds the version before. Each operator against the least it must do",
        "(`limit_us`): mutation against a bare loop making the same",
        "`unif_rand()` and `norm_rand()` calls and nothing else",
        "(`mutation_draws()` in `bench/limits.cpp`), replacement against a copy",
        "of the population (R's duplicate), crossover against R drawing the",
        "`2 n` uniforms and allocating the result. Times are in microseconds,",
        "each contender's fastest run, the runs of all contenders interleaved",
        "one by one; `identical` says that",
        "result and `.Random.seed` matched the version before, the",
        "checked-access loops of `bench/baseline_operators.cpp` and, for small",
        "shapes, the plain-R transcriptions, under three seeds. The process",
        "is an ordinary one, as users run `velmo()`: glibc's default",
        "allocator settings, so a result of more than its mmap threshold",
        "(128 KiB, raised by glibc as large blocks are freed) may come from",
        "fresh pages and pay for their page faults, and that is in the",
        "figures. `bench/allocator.R` measures what a user-side setting",
        "changes."),
  "",
  markdown_table(table),
  "",
  share_text,
  "",
  paste("Mutation makes R's `runif(0, 1)` and `rnorm(0, 0.1)` with their own",
        "arithmetic written out, so it pays the checks of `runif()`'s",
        "rejection loop and `a + (b - a) * u` on top of the bare draws: the",
        "same draws through that arithmetic alone",
        "(`mutation_draws_written_out()`) take",
        paste0(paste(format_ratio(unlist(written_out)), collapse = ", "),
               " the bare draws at the mutation shapes above, in their order."),
        "It",
        "copies and mutates a cell where it reads it, drawing row by row over",
        "a matrix stored by column, and asks for the cache lines 32 cells",
        "ahead in the row; at a rate below 0.05 a matrix of half a megabyte",
        "or more is copied first and only its mutated cells touched.",
        "Replacement writes each distinct target row once per column, large",
        "results through a buffer of one column and cache-bypassing stores;",
        "it must read the offspring rows as well as the population, so it",
        "moves half as many bytes again as the copy."),
  "",
  machine_line()
))
