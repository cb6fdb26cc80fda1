# What glibc's allocator settings, set by the user in the environment before
# R starts, change for velmo() with its defaults: time per generation and
# peak memory (VmHWM) of whole runs, each in a fresh R process, the three
# settings interleaved round by round. The package itself changes no
# allocator or other process-wide setting; the ordinary process (no
# variable set) is what every other figure in bench/README.md comes from.
#
# By default glibc serves a block above its mmap threshold (128 KiB at
# first, raised up to 32 MiB as such blocks are freed) with fresh pages
# from the kernel and hands them back when it is freed, so a population-
# sized result may pay for page faults and zeroing on every generation.
# With the thresholds raised, freed blocks stay in the process and are
# reused warm.
#   Rscript bench/allocator.R        (callr in the library path)
# Run from the package root after installing Velmo.
suppressPackageStartupMessages(library(Velmo))
if (!requireNamespace("callr", quietly = TRUE)) {
  stop("callr is not installed: install it into a private library on R_LIBS")
}
source(file.path("bench", "report.R"))

settings <- list(
  ordinary = character(),
  thresholds = c(MALLOC_MMAP_THRESHOLD_ = "1073741824", MALLOC_TRIM_THRESHOLD_ = "1073741824"),
  thresholds_top_pad = c(MALLOC_MMAP_THRESHOLD_ = "1073741824", MALLOC_TRIM_THRESHOLD_ = "1073741824",
                         MALLOC_TOP_PAD_ = "268435456")
)
labels <- c(ordinary = "none (an ordinary process)",
            thresholds = "`MALLOC_MMAP_THRESHOLD_=1073741824 MALLOC_TRIM_THRESHOLD_=1073741824`",
            thresholds_top_pad = "as above and `MALLOC_TOP_PAD_=268435456`")

cases <- list(
  example = list(label = "example data (P=100, G=500, S=128), 100 generations",
                 shape = "example", population_size = 100L, generations = 100L, rounds = 9),
  large = list(label = "P=400, G=12625, S=128, 10 generations",
               shape = list(genes = 12625L, samples = 128L), population_size = 400L,
               generations = 10L, rounds = 5)
)

# One velmo() run with its defaults; its seconds and the process's peak
# resident memory (VmHWM, KiB) and that before the run.
allocator_run <- function(shape, population_size, generations) {
  peak <- function() {
    line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line))
  }
  source(file.path("bench", "runs.R"), local = TRUE)
  reference <- bench_reference(shape)
  before <- peak()
  set.seed(1)
  started <- proc.time()[["elapsed"]]
  Velmo::velmo(reference, population_size = population_size, generations = generations,
               progress = FALSE)
  c(seconds = proc.time()[["elapsed"]] - started, peak = peak(), before = before)
}

in_process <- function(case, setting) {
  env <- c(callr::rcmd_safe_env(), settings[[setting]])
  callr::r(allocator_run, list(case$shape, case$population_size, case$generations), env = env)
}

rows <- list()
ratios <- list()
for (name in names(cases)) {
  case <- cases[[name]]
  store <- new.env()
  exprs <- lapply(names(settings), function(s) {
    bquote({
      r <- in_process(case, .(s))
      assign(.(s), rbind(store[[.(s)]], r), envir = store)
      r[["seconds"]]
    })
  })
  names(exprs) <- names(settings)
  rounds <- time_rounds(exprs, rounds = case$rounds, self_timed = TRUE)
  runs <- mget(names(settings), envir = store)
  per_generation <- median_time(rounds) / case$generations
  matrix_kib <- case$population_size *
    (if (identical(case$shape, "example")) nrow(all_expression) else case$shape$genes) * 8 / 1024
  ratio <- vapply(names(settings), function(s) stats::median(rounds[, s] / rounds[, "ordinary"]), 0)
  ratios[[name]] <- ratio
  rows[[name]] <- data.frame(
    shape = case$label,
    setting = unname(labels),
    `ms per generation` = format_ms(per_generation),
    `vs ordinary` = format_ratio(ratio),
    `peak MiB` = sprintf("%.0f", vapply(runs[names(settings)], function(r) stats::median(r[, "peak"]), 0) / 1024),
    # On the example data a population is 0.4 MB, less than what loading
    # the data and the package's code adds to the peak.
    `peak during the run, population matrices` = if (identical(case$shape, "example")) "" else sprintf(
      "%.2f", vapply(runs[names(settings)], function(r) stats::median(r[, "peak"] - r[, "before"]), 0) / matrix_kib),
    check.names = FALSE
  )
}
table <- rows_table(rows)

write_section("allocator", c(
  "## glibc's allocator settings, set by the user",
  "",
  paste("`Rscript bench/allocator.R`. `velmo()` with its defaults, each run",
        "in a fresh R process started with the environment variables shown",
        "(they must be set before R starts; the package sets none and changes",
        "no process-wide setting), the settings interleaved round by round;",
        "time per generation is the median run's over its generations,",
        "`vs ordinary` the median of the ratios round by round. Peak memory",
        "is the process's VmHWM; the last column is its growth during the",
        "run (the reference data and R itself excluded) in population-sized",
        "matrices. glibc serves a block above its mmap threshold with fresh",
        "pages and returns them when the block is freed, so in an ordinary",
        "process large results pay for page faults and zeroing again and",
        "again; with the thresholds raised, freed memory stays in the process",
        "and is reused warm, at the price of a process that keeps its peak.",
        "Figures for the ordinary process are the ones the other sections",
        "quote."),
  "",
  markdown_table(table),
  "",
  sprintf(paste("At the large shape the thresholds make a generation take %s the",
                "ordinary time (%s with the top pad too); on the example data %s."),
          format_ratio(ratios$large[["thresholds"]]), format_ratio(ratios$large[["thresholds_top_pad"]]),
          format_ratio(ratios$example[["thresholds"]])),
  "",
  machine_line(ordinary = FALSE)
))
