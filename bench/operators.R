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


operator_names <- c(crossover = "crossover", mutation = "mutation", replacement = "replacement")
now <- lapply(operator_names, installed_routine)
before <- before_routines(operator_names)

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
add_row <- function(operator, shape, t, limit, checked) {
  rows[[length(rows) + 1]] <<- data.frame(
    operator = operator, shape = shape,
    native_us = t[["native"]] * 1e6,
    limit_us = t[[limit]] * 1e6,
    native_over_limit = t[["native"]] / t[[limit]],
    before_us = if (is.null(before)) NA else t[["before"]] * 1e6,
    before_over_native = if (is.null(before)) NA else t[["before"]] / t[["native"]],
    identical = checked
  )
}
with_before <- function(exprs, call) {
  if (!is.null(before)) exprs$before <- call
  exprs
}
iterations_for <- function(cells) max(5L, as.integer(round(2e6 / cells)))

# Each operator's shapes and what its rows need. `inputs` makes a shape's
# data, the routine's arguments first and in their order (`arguments`), then
# anything else the floors use; `floors` is the least the operator must do,
# timed beside it, and `limit` the one of them the table divides by.
operators <- list(
  # Mutation: the bare loop makes the same unif_rand() and norm_rand() calls.
  mutation = list(
    shapes = list(
      list(N = 100L, G = 500L, rate = 0.2),
      list(N = 400L, G = 12625L, rate = 0.2),
      list(N = 1000L, G = 2000L, rate = 0.01),
      list(N = 1000L, G = 2000L, rate = 1),
      list(N = 20L, G = 10L, rate = 0.01),
      list(N = 20L, G = 10L, rate = 1)
    ),
    inputs = function(s) list(offspring = matrix(rnorm(s$N * s$G), s$N, s$G), rate = s$rate),
    arguments = c("offspring", "rate"),
    floors = list(
      draws = quote(mutation_draws(length(offspring), rate)),
      written_out = quote(mutation_draws_written_out(length(offspring), rate))
    ),
    limit = "draws",
    operator = function(s) sprintf("mutation, rate %g", s$rate),
    shape = function(s) sprintf("%d x %d", s$N, s$G)
  ),
  # Replacement: a copy of the population is the least it must write.
  replacement = list(
    shapes = list(
      list(N = 400L, G = 12625L, k = 400L),
      list(N = 100L, G = 500L, k = 100L),
      list(N = 1000L, G = 2000L, k = 1000L),
      list(N = 1000L, G = 2000L, k = 100L),
      list(N = 20L, G = 10L, k = 20L)
    ),
    inputs = function(s) list(population = matrix(rnorm(s$N * s$G), s$N, s$G),
                              offspring = matrix(rnorm(s$N * s$G), s$N, s$G), k = s$k),
    arguments = c("population", "offspring", "k"),
    floors = list(copy = quote(copy_result(population))),
    limit = "copy",
    operator = function(s) "replacement",
    shape = function(s) sprintf("%d x %d, %d rows replaced", s$N, s$G, s$k)
  ),
  # Crossover: R's own draws of the pairs plus an allocation of the result.
  crossover = list(
    shapes = list(
      list(P = 134L, G = 12625L, N = 400L),
      list(P = 500L, G = 2000L, N = 1000L),
      list(P = 10L, G = 10L, N = 20L)
    ),
    inputs = function(s) list(parents = matrix(rnorm(s$P * s$G), s$P, s$G), n = s$N, G = s$G),
    arguments = c("parents", "n"),
    floors = list(floor = quote({ runif(2 * n); matrix(0, n, G) })),
    limit = "floor",
    operator = function(s) "crossover",
    shape = function(s) sprintf("%d parents x %d genes -> %d", s$P, s$G, s$N)
  )
)

# One row of the table: the routine's result and the generator's state
# checked against the checked-access baseline, the version before and, for
# small shapes, the plain-R transcription, then the routine timed beside the
# floors and the version before. Every call is evaluated where the shape's
# data are bound; `N x G`, the result's cells, sets the iterations and keeps
# the plain-R transcription to small shapes. Returns the times.
check_and_time <- function(name, op, s) {
  cells <- s$N * s$G
  set.seed(1)
  data <- list2env(op$inputs(s), parent = globalenv())
  data$routine_now <- now[[name]]
  data$routine_before <- before[[name]]
  call_with <- function(...) as.call(c(list(...), lapply(op$arguments, as.name)))
  run <- function(call) function() eval(call, data)
  native_call <- call_with(quote(.Call), quote(routine_now))
  before_call <- call_with(quote(.Call), quote(routine_before))
  native <- run(native_call)
  checked <- same_draws(native, run(call_with(as.name(paste0("baseline_", name))))) &&
    (is.null(data$routine_before) || same_draws(native, run(before_call))) &&
    (cells > 1000 || same_draws(native, run(call_with(as.name(paste0("ref_", name))))))
  t <- best_of(with_before(c(list(native = native_call), op$floors), before_call),
               iterations_for(cells), rounds = 9, env = data)
  add_row(op$operator(s), op$shape(s), t, op$limit, checked)
  t
}

times <- lapply(stats::setNames(nm = names(operators)), function(name) {
  lapply(operators[[name]]$shapes, function(s) check_and_time(name, operators[[name]], s))
})
# Mutation's own arithmetic written out, over the bare draws, shape by shape.
written_out <- lapply(times$mutation, function(t) t[["written_out"]] / t[["draws"]])

results <- do.call(rbind, rows)
print(results, digits = 3)

# One generation's operators at P = 400, G = 12625: the share mutation takes.
generation <- results[c(which(results$shape == "400 x 12625" & grepl("^mutation", results$operator)),
                        which(results$shape == "400 x 12625, 400 rows replaced"),
                        which(results$shape == "134 parents x 12625 genes -> 400")), ]
operator_share <- function(column) generation[[column]][1] / sum(generation[[column]])
share_text <- if (is.null(before)) "" else sprintf(
  paste("Of the three operators here at P = 400, G = 12625 (134 parents, 400",
        "offspring, all replaced), mutation takes %s of the time now and",
        "took %s before; the three take %s ms now against %s ms",
        "before."),
  format_percent(operator_share("native_us"), 0), format_percent(operator_share("before_us"), 0),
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
