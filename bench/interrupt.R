# What the fitness loop's interrupt checks cost: the package as shipped
# against a build whose interval is so large that no check ever runs
# (-DVELMO_INTERRUPT_EVERY=0x7fffffffffffffff). That difference is mostly
# how each build happens to lay out its code and stack, so a third build
# checks after every block of individuals and gene
# (-DVELMO_INTERRUPT_EVERY=1): on a shape with many small blocks its extra
# time over the unchecked build, divided by its number of checks, is the
# cost of one check, and that times the shipped build's checks is the
# shipped cost. The three shared libraries are loaded side by side into
# this one R session and called on the same objects, rounds interleaved, so
# the objects' memory and load from other processes hit them alike. Run
# from the package root:
#   Rscript bench/interrupt.R
suppressPackageStartupMessages(library(bench))
source(file.path("bench", "report.R"))
loadNamespace("Rcpp")

install_build <- function(defines) {
  lib <- tempfile("velmo-lib-")
  dir.create(lib)
  env <- character()
  if (nzchar(defines)) {
    makevars <- tempfile("Makevars-")
    writeLines(paste("CPPFLAGS +=", defines), makevars)
    env <- c(R_MAKEVARS_USER = makevars)
  }
  log <- tempfile("install-")
  status <- withr::with_envvar(env, system2("bash", c("tools/dev-install.sh", lib),
                                            stdout = log, stderr = log))
  if (status != 0) {
    writeLines(readLines(log))
    stop("installing the build with '", defines, "' failed")
  }
  if (nzchar(defines) && !any(grepl(defines, readLines(log), fixed = TRUE))) {
    stop("the build did not see ", defines)
  }
  file.path(lib, "Velmo", "libs", "Velmo.so")
}

builds <- c(shipped = "", unchecked = "-DVELMO_INTERRUPT_EVERY=0x7fffffffffffffff",
            every = "-DVELMO_INTERRUPT_EVERY=1")
routines <- lapply(builds, function(defines) {
  dll <- dyn.load(install_build(defines), local = TRUE, now = TRUE)
  getNativeSymbolInfo("_Velmo_evaluate_fitness_cpp", PACKAGE = dll)
})

interval <- 2^23
block <- 128
shapes <- list(
  # Checks dominate in the every-step build: 20000 steps of 128 values.
  list(name = "calibration: 20000 genes, 1 sample, 128 individuals", genes = 20000,
       samples = 1, size = 128, iterations = 50, rounds = 15),
  list(name = "example data, 100 individuals", genes = 500, samples = 128, size = 100,
       iterations = 200, rounds = 15),
  list(name = "2000 genes, 1000 individuals", genes = 2000, samples = 128, size = 1000,
       iterations = 10, rounds = 15),
  list(name = "1 gene, 5e5 samples, 1e4 individuals", genes = 1, samples = 5e5, size = 1e4,
       iterations = 3, rounds = 9)
)

# The loop adds about block x samples per block of individuals and gene,
# and checks once the sum reaches the interval.
checks_made <- function(shape, every) {
  steps <- shape$genes * ceiling(shape$size / block)
  floor(steps / ceiling(every / (block * shape$samples)))
}

set.seed(1)
results <- lapply(shapes, function(shape) {
  reference <- matrix(rnorm(shape$genes * shape$samples), shape$genes, shape$samples)
  population <- matrix(rnorm(shape$size * shape$genes), shape$size, shape$genes)
  expected <- .Call(routines$unchecked, reference, population)
  for (r in routines) stopifnot(identical(.Call(r, reference, population), expected))
  times <- matrix(NA_real_, shape$rounds, length(routines), dimnames = list(NULL, names(routines)))
  for (round in seq_len(shape$rounds)) {
    for (name in sample(names(routines))) {
      routine <- routines[[name]]
      m <- bench::mark(.Call(routine, reference, population), iterations = shape$iterations,
                       check = FALSE, filter_gc = FALSE, memory = FALSE)
      times[round, name] <- as.numeric(m$median)
    }
  }
  best <- apply(times, 2, min)
  cat(shape$name, ":", paste(names(best), sprintf("%.4g ms", best * 1000), collapse = ", "), "\n")
  best
})

per_check <- (results[[1]][["every"]] - results[[1]][["unchecked"]]) / checks_made(shapes[[1]], 1)
rows <- Map(function(shape, best) {
  checks <- checks_made(shape, interval)
  data.frame(
    shape = shape$name,
    `shipped ms` = sprintf("%.3g", best[["shipped"]] * 1000),
    `unchecked ms` = sprintf("%.3g", best[["unchecked"]] * 1000),
    `measured cost` = sprintf("%+.1f%%", 100 * (best[["shipped"]] / best[["unchecked"]] - 1)),
    checks = checks,
    `derived cost` = sprintf("%.4f%%", 100 * checks * per_check / best[["unchecked"]]),
    check.names = FALSE
  )
}, shapes, results)
table <- do.call(rbind, rows)
print(table)
cat(sprintf("one check: %.3f microseconds\n", per_check * 1e6))

write_section("interrupt", c(
  "## Interrupt checks in fitness evaluation",
  "",
  "`bench/interrupt.R`: the package as shipped (an interrupt check after about",
  "2^23 squared differences, so a long evaluation stops within milliseconds of",
  "Ctrl-C) against a build whose interval is so large that no check runs, both",
  "loaded into one R session and timed on the same objects, best median of",
  "interleaved rounds. The measured difference is not the checks' cost: it",
  "swings by tens of percent also where an evaluation makes no check at all",
  "(`checks` 0), and a build that checks after every block can be faster than",
  "one that never checks: each build lays out its code and stack frame",
  "differently. The cost of one check comes from a third build that checks",
  "after every block of 128 individuals and gene: on the calibration shape it",
  "takes",
  sprintf("%.3g ms against %.3g ms unchecked for %d checks, %.3f microseconds a check.",
          results[[1]][["every"]] * 1000, results[[1]][["unchecked"]] * 1000,
          checks_made(shapes[[1]], 1), per_check * 1e6),
  "The derived cost is that times the `checks` one shipped evaluation makes,",
  "over the unchecked time.",
  "",
  markdown_table(table),
  "",
  machine_line()
))
