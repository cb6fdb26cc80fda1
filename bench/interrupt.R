# What the operators' interrupt checks cost: the package as shipped against
# a build whose interval is so large that no check ever runs
# (-DVELMO_INTERRUPT_EVERY=0x7fffffffffffffff). That difference is mostly
# how each build happens to lay out its code and stack, so a third build
# checks after every step (-DVELMO_INTERRUPT_EVERY=1): on a mutation with
# rows of one cell, one step each, its extra time over the unchecked build,
# divided by its number of checks, is the cost of one check, and that times
# the checks a shipped call makes is the shipped cost. The three shared libraries are
# loaded side by side into this one R session and called on the same
# objects, rounds interleaved, so the objects' memory and load from other
# processes hit them alike; each build's time is its fastest run, the runs
# of the three interleaved one by one. Run from the package root:
#   Rscript bench/interrupt.R
suppressPackageStartupMessages(library(bench))
source(file.path("bench", "report.R"))
loadNamespace("Rcpp")

builds <- c(shipped = "", unchecked = "-DVELMO_INTERRUPT_EVERY=0x7fffffffffffffff",
            every = "-DVELMO_INTERRUPT_EVERY=1")
operators <- c(fitness = "evaluate_fitness", mutation = "mutation", crossover = "crossover",
               replacement = "replacement", selection = "selection",
               initialisation = "initialize_population")
routines <- lapply(builds, function(defines) {
  dll <- dyn.load(install_build(defines), local = TRUE, now = TRUE)
  lapply(operators, function(op) getNativeSymbolInfo(paste0("_Velmo_", op, "_cpp"), PACKAGE = dll))
})

# Work is counted as the operators count it between checks (src/velmo.h):
# one squared difference is 1, one draw 64, one cell copied or gathered 8;
# a check comes every 2^23.
interval <- 2^23
draw <- 64
cell <- 8
set.seed(1)
cases <- list(
  # Checks dominate in the every-step build: mutation checks once per row
  # at least, and these rows are one cell long.
  list(op = "mutation", name = "calibration: 20000 x 1, rate 0.2",
       make = function() list(matrix(rnorm(20000), 20000, 1), 0.2),
       work = 20000 * draw, iterations = 100),
  list(op = "fitness", name = "20000 genes, 1 sample, 128 individuals",
       make = function() list(matrix(rnorm(20000), 20000, 1), matrix(rnorm(128 * 20000), 128)),
       work = 20000 * 128, iterations = 50),
  list(op = "fitness", name = "example data, 100 individuals",
       make = function() list(matrix(rnorm(500 * 128), 500), matrix(rnorm(100 * 500), 100)),
       work = 500 * 128 * 100, iterations = 200),
  list(op = "fitness", name = "2000 genes, 1000 individuals",
       make = function() list(matrix(rnorm(2000 * 128), 2000), matrix(rnorm(1000 * 2000), 1000)),
       work = 2000 * 128 * 1000, iterations = 10),
  list(op = "fitness", name = "1 gene, 5e5 samples, 1e4 individuals",
       make = function() list(matrix(rnorm(5e5), 1), matrix(rnorm(1e4), 1e4)),
       work = 5e5 * 1e4, iterations = 3),
  list(op = "mutation", name = "100 x 500, rate 0.2",
       make = function() list(matrix(rnorm(100 * 500), 100), 0.2),
       work = 100 * 500 * draw, iterations = 50),
  list(op = "mutation", name = "400 x 12625, rate 0.2",
       make = function() list(matrix(rnorm(400 * 12625), 400), 0.2),
       work = 400 * 12625 * draw, iterations = 3),
  list(op = "crossover", name = "34 x 500 parents, 100 offspring",
       make = function() list(matrix(rnorm(34 * 500), 34), 100L),
       work = 200 * draw + 100 * 500 * cell, iterations = 500),
  list(op = "crossover", name = "134 x 12625 parents, 400 offspring",
       make = function() list(matrix(rnorm(134 * 12625), 134), 400L),
       work = 800 * draw + 400 * 12625 * cell, iterations = 10),
  list(op = "replacement", name = "100 x 500, 100 replaced",
       make = function() list(matrix(rnorm(100 * 500), 100), matrix(rnorm(100 * 500), 100), 100L),
       work = 100 * (draw + cell) + 500 * (100 + 63) * cell, iterations = 500),
  list(op = "replacement", name = "400 x 12625, 400 replaced",
       make = function() list(matrix(rnorm(400 * 12625), 400), matrix(rnorm(400 * 12625), 400), 400L),
       work = 400 * (draw + cell) + 12625 * (400 + 253) * cell, iterations = 10),
  list(op = "selection", name = "100 x 500, 34 parents",
       make = function() list(matrix(rnorm(100 * 500), 100), runif(100), 34L),
       work = 100 * cell * 2 + 34 * 16 * cell + 34 * 500 * cell, iterations = 500),
  list(op = "selection", name = "400 x 12625, 134 parents",
       make = function() list(matrix(rnorm(400 * 12625), 400), runif(400), 134L),
       work = 400 * cell * 2 + 134 * 16 * cell + 134 * 12625 * cell, iterations = 10),
  list(op = "initialisation", name = "500 x 128 reference, 100 individuals",
       make = function() list(matrix(rnorm(500 * 128), 500), 100L),
       work = 100 * 500 * draw, iterations = 100),
  list(op = "initialisation", name = "12625 x 128 reference, 400 individuals",
       make = function() list(matrix(rnorm(12625 * 128), 12625), 400L),
       work = 400 * 12625 * draw, iterations = 3)
)

call_build <- function(build, op, args) do.call(.Call, c(list(routines[[build]][[op]]), args))

results <- lapply(cases, function(case) {
  args <- case$make()
  set.seed(7)
  expected <- call_build("unchecked", case$op, args)
  seed <- .Random.seed
  for (build in names(builds)) {
    set.seed(7)
    stopifnot(identical(call_build(build, case$op, args), expected), identical(.Random.seed, seed))
  }
  op <- case$op
  exprs <- lapply(setNames(names(builds), names(builds)),
                  function(build) bquote(call_build(.(build), op, args)))
  best <- best_time(time_rounds(exprs, rounds = min(3000, 9 * case$iterations), iterations = 1))
  cat(case$name, ":", paste(names(best), format_ms(best, 4), "ms", collapse = ", "), "\n")
  best
})

calibration_checks <- 20000
per_check <- (results[[1]][["every"]] - results[[1]][["unchecked"]]) / calibration_checks
rows <- Map(function(case, best) {
  checks <- floor(case$work / interval)
  data.frame(
    operator = case$op,
    shape = case$name,
    `shipped ms` = format_ms(best[["shipped"]]),
    `unchecked ms` = format_ms(best[["unchecked"]]),
    `measured cost` = format_percent(best[["shipped"]] / best[["unchecked"]] - 1, 1, sign = TRUE),
    checks = checks,
    `derived cost` = format_percent(checks * per_check / best[["unchecked"]], 4),
    check.names = FALSE
  )
}, cases, results)
table <- do.call(rbind, rows)
print(table)
cat("one check:", format_us(per_check, 3, "f"), "microseconds\n")

write_section("interrupt", c(
  "## Interrupt checks",
  "",
  "`bench/interrupt.R`: the package as shipped (every operator checks for an",
  "interrupt after about 2^23 units of work, a squared difference counting",
  "1, a draw 64 and a cell copied or gathered 8, so a long call stops within",
  "milliseconds of Ctrl-C) against a build whose interval is so large that no",
  "check runs, both loaded into one R session and timed on the same objects,",
  "each build's fastest run, the runs of the three interleaved one by one. The measured difference is not the",
  "checks' cost: it swings by several percent also where a call makes no",
  "check at all (`checks` 0), either way: each build lays out its code and",
  "stack frame differently. The cost of one check comes from a third build",
  "that checks after every step (`-DVELMO_INTERRUPT_EVERY=1`; the other",
  "builds have the default and `-DVELMO_INTERRUPT_EVERY=0x7fffffffffffffff`):",
  "on the calibration shape, a mutation whose rows are one cell each and",
  "each a step, it takes",
  sprintf("%s ms against %s ms unchecked for %d checks, %s microseconds a check.",
          format_ms(results[[1]][["every"]]), format_ms(results[[1]][["unchecked"]]),
          calibration_checks, format_us(per_check, 3, "f")),
  "The derived cost is that times the `checks` one shipped call makes (about",
  "its work over 2^23), over the unchecked time.",
  "",
  markdown_table(table),
  "",
  machine_line()
))
