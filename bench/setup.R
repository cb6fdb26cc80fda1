# The setup of a velmo() run on large reference data (P=16, G=12625,
# S=4096, as in bench/allocator.R's setup table), piece by piece, for two
# installed builds side by side: `before` (the library named by
# VELMO_SETUP_BEFORE, e.g. a build of main) and `now` (the Velmo first on
# the library path). Each round starts, for each build in a fresh order, one
# fresh R process that times a whole run (its setup, to the first population
# scored, and its generations, from a monitor's clock) and one that times
# the setup's pieces one after another, in velmo()'s order. The pieces are
# given in ms and in generations' worth (over that build's median
# generation). Run from the package root:
#   VELMO_SETUP_BEFORE=/path/to/lib Rscript bench/setup.R
suppressPackageStartupMessages(library(Velmo))
if (!requireNamespace("callr", quietly = TRUE)) {
  stop("callr is not installed: install it into a private library on R_LIBS")
}
source(file.path("bench", "report.R"))
before_lib <- Sys.getenv("VELMO_SETUP_BEFORE")
if (!nzchar(before_lib)) stop("set VELMO_SETUP_BEFORE to the library of the build to compare with")
builds <- list(before = c(before_lib, .libPaths()), now = .libPaths())
shape <- list(genes = 12625L, samples = 4096L)
rounds <- as.integer(Sys.getenv("VELMO_SETUP_ROUNDS", "5"))

# A whole run: its setup and its median generation, as allocator_run() in
# bench/allocator.R takes them.
whole_run <- function(shape) {
  source(file.path("bench", "runs.R"), local = TRUE)
  reference <- bench_reference(shape)
  run <- clocked_run(reference, 16L, 10L)
  c(setup = run$stamps[1], generation = stats::median(diff(run$stamps)))
}

# The pieces of the setup, each as velmo() runs it in the build at hand:
# the checks of the data (its extremes), the fingerprint, the optimum and
# the steps' pooled unit (one shared pass where the build has
# centred_error(), else each its own), the first population and its fitness.
setup_pieces <- function(shape) {
  source(file.path("bench", "runs.R"), local = TRUE)
  reference <- bench_reference(shape)
  ns <- asNamespace("Velmo")
  clock <- function(expr) {
    started <- proc.time()[["elapsed"]]
    force(expr)
    proc.time()[["elapsed"]] - started
  }
  out <- c()
  out["checks of the data"] <- clock(extremes <- ns$check_reference_data(reference))
  largest <- max(-extremes[[1L]], extremes[[2L]])
  out["fingerprint"] <- clock(ns$run_fingerprint(reference, NULL))
  shared <- exists("centred_error", envir = ns, inherits = FALSE)
  out["the centre's squared error (the optimum; now the pooled unit's too)"] <- clock(optimum <- if (shared) ns$centred_error(reference) else
    ns$optimum_fitness(reference))
  out["the pooled unit (now: the genes without spread)"] <- clock(if (shared) {
    ns$gene_units(reference, NULL, NULL, pooled = TRUE, largest = largest, centred = optimum)
  } else {
    ns$gene_units(reference, NULL, NULL, pooled = TRUE, largest = largest)
  })
  out["first population"] <- clock(population <- ns$initialize_population_cpp(reference, 16L))
  out["its fitness"] <- clock(ns$evaluate_fitness_cpp(reference, population))
  out
}

store <- new.env()
exprs <- list()
for (build in names(builds)) {
  exprs[[build]] <- bquote({
    run <- callr::r(whole_run, list(shape), libpath = builds[[.(build)]],
                    env = callr::rcmd_safe_env())
    pieces <- callr::r(setup_pieces, list(shape), libpath = builds[[.(build)]],
                       env = callr::rcmd_safe_env())
    assign(.(build), rbind(store[[.(build)]], c(run, pieces)), envir = store)
    run[["setup"]]
  })
}
invisible(time_rounds(exprs, rounds = rounds, self_timed = TRUE))
medians <- lapply(mget(names(builds), envir = store), function(m) apply(m, 2, stats::median))
pieces <- setdiff(names(medians$now), c("setup", "generation"))
worth <- function(build, what) medians[[build]][what] / medians[[build]][["generation"]]
rows <- data.frame(
  what = c("whole setup (velmo()'s own, to the first population scored)", pieces,
           "a generation"),
  `before, ms` = format_ms(c(medians$before[c("setup", pieces)], medians$before[["generation"]])),
  `before, generations` = c(format_number(worth("before", c("setup", pieces))), "1"),
  `now, ms` = format_ms(c(medians$now[c("setup", pieces)], medians$now[["generation"]])),
  `now, generations` = c(format_number(worth("now", c("setup", pieces))), "1"),
  `now, before's generations` = format_number(
    c(medians$now[c("setup", pieces)], medians$now[["generation"]]) /
      medians$before[["generation"]]),
  check.names = FALSE
)
print(rows, row.names = FALSE)
write_section("setup", c(
  "## The setup of a run on large reference data, piece by piece",
  "",
  paste(sprintf(paste("`VELMO_SETUP_BEFORE=LIB Rscript bench/setup.R`: `velmo()` with its",
                      "defaults at P=16, G=12625, S=4096 (doubles, 413 MB), the build in",
                      "LIB (before: Velmo as it was before the setup's one shared pass)",
                      "against the one installed now, each round a fresh R process per",
                      "build for a whole run of 10 generations and another for the",
                      "pieces one after another, the builds interleaved in a fresh order",
                      "each round; medians of %d rounds, pinned to one core with",
                      "`taskset`. A generation's worth is that build's own median",
                      "generation, or the one before's in the last column. The pieces",
                      "do not add up to the whole setup: it also holds the cheap checks",
                      "and the run's bookkeeping. Where a generation takes longer after",
                      "the setup now, in the same code, its population-sized results",
                      "are fresh pages from the kernel (minor page faults), where the",
                      "setup before had, by freeing its many block-sized temporaries,",
                      "raised glibc's mmap threshold (see the allocator's section)."),
                rounds)),
  "",
  markdown_table(rows),
  "",
  machine_line()
))
