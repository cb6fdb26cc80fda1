# A generation of velmo() with its defaults at large shapes: what glibc's
# allocator settings, set by the user in the environment before R starts,
# change (time per generation, paired with the ordinary process in one
# run); how the time per generation grows with the genes and with the
# population; the peak memory of runs of 10 and of 100 generations; the
# garbage collector's share; and the setup of a run on large reference
# data. Every run is a fresh R process (callr). The package itself changes
# no allocator or other process-wide setting; the ordinary process (no
# variable set) is what every other figure in bench/README.md comes from.
#
# By default glibc serves a block above its mmap threshold (128 KiB at
# first, raised up to 32 MiB as such blocks are freed) with fresh pages
# from the kernel and hands them back when it is freed, so a population-
# sized result may pay for page faults and zeroing on every generation.
# With the thresholds raised, freed blocks stay in the process and are
# reused warm. The routines' own large results are asked to be backed by
# large pages (src/velmo.h), which makes fresh memory cheaper to fault in.
#   Rscript bench/allocator.R        (callr in the library path)
# Run from the package root after installing Velmo. VELMO_ALLOCATOR_PARTS
# ("pairs,scaling,memory,setup" by default) chooses the tables to measure;
# the others keep the figures bench/README.md holds.
suppressPackageStartupMessages(library(Velmo))
if (!requireNamespace("callr", quietly = TRUE)) {
  stop("callr is not installed: install it into a private library on R_LIBS")
}
source(file.path("bench", "report.R"))
parts <- strsplit(Sys.getenv("VELMO_ALLOCATOR_PARTS", "pairs,scaling,memory,setup"), ",")[[1]]

settings <- list(
  ordinary = character(),
  thresholds = c(MALLOC_MMAP_THRESHOLD_ = "1073741824", MALLOC_TRIM_THRESHOLD_ = "1073741824")
)
labels <- c(ordinary = "none (an ordinary process)",
            thresholds = "`MALLOC_MMAP_THRESHOLD_=1073741824 MALLOC_TRIM_THRESHOLD_=1073741824`")

# One velmo() run with its defaults in this process. A monitor notes the
# clock at each generation, so the time per generation leaves out the setup
# and the first population; `setup` is the time to the first population
# scored (the package loaded before), in the generations' worth of the
# median generation. Memory: the process's peak resident size (VmHWM, KiB)
# and R's own peak of vector memory (gc()'s maximum, MiB), each as growth
# over what the process held before the run (the reference data
# included); gc.time() gives the garbage collector's seconds in the run.
allocator_run <- function(shape, population_size, generations) {
  peak <- function() {
    line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line))
  }
  source(file.path("bench", "runs.R"), local = TRUE)
  reference <- bench_reference(shape)
  invisible(gc.time(TRUE))
  r_before <- sum(gc(reset = TRUE)[, 2])
  before <- peak()
  gc_before <- gc.time()[[1]]
  run <- clocked_run(reference, population_size, generations)
  r_peak <- sum(gc()[, 6])
  per_generation <- diff(run$stamps)
  c(seconds = run$seconds, generation = mean(per_generation),
    setup = run$stamps[1] / stats::median(per_generation),
    gc = gc.time()[[1]] - gc_before, peak = peak() - before, r_peak = r_peak - r_before)
}

in_process <- function(case, setting) {
  env <- c(callr::rcmd_safe_env(), settings[[setting]])
  callr::r(allocator_run, list(case$shape, case$population_size, case$generations), env = env)
}

# The kernel's large-page mode, which decides whether the routines' advice
# to back a large result with large pages is taken (Linux: "madvise" or
# "always" take it, "never" does not).
large_pages_line <- function() {
  mode_file <- "/sys/kernel/mm/transparent_hugepage/enabled"
  mode <- if (file.exists(mode_file)) {
    sub(".*\\[(.*)\\].*", "\\1", readLines(mode_file, warn = FALSE)[1])
  } else {
    "not available"
  }
  sprintf("Transparent huge pages: %s.", mode)
}

genes_of <- function(shape) if (identical(shape, "example")) nrow(all_expression) else shape$genes
matrix_mib <- function(case) case$population_size * genes_of(case$shape) * 8 / 2^20

# Runs every setting of `setting_names` on `case` `rounds` times, the
# settings interleaved round by round; a list of per-setting matrices of
# allocator_run()'s figures, and the rounds' times per generation.
paired_runs <- function(case, setting_names, rounds) {
  store <- new.env()
  exprs <- lapply(setting_names, function(s) {
    bquote({
      r <- in_process(case, .(s))
      assign(.(s), rbind(store[[.(s)]], r), envir = store)
      r[["generation"]]
    })
  })
  names(exprs) <- setting_names
  times <- time_rounds(exprs, rounds = rounds, self_timed = TRUE)
  list(runs = mget(setting_names, envir = store), times = times)
}
med <- function(runs, column) vapply(runs, function(r) stats::median(r[, column]), 0)
sections <- list()

if ("pairs" %in% parts) {
  pair_cases <- list(
    example = list(label = "example data (P=100, G=500, S=128)", shape = "example",
                   population_size = 100L, generations = 100L, rounds = 7),
    large = list(label = "P=400, G=12625, S=128", shape = list(genes = 12625L, samples = 128L),
                 population_size = 400L, generations = 10L, rounds = 5),
    long = list(label = "P=100, G=1e5, S=128", shape = list(genes = 100000L, samples = 128L),
                population_size = 100L, generations = 10L, rounds = 5)
  )
  rows <- list()
  ratios <- list()
  for (name in names(pair_cases)) {
    case <- pair_cases[[name]]
    paired <- paired_runs(case, names(settings), case$rounds)
    ratio <- stats::median(paired$times[, "ordinary"] / paired$times[, "thresholds"])
    ratios[[name]] <- ratio
    rows[[name]] <- data.frame(
      shape = case$label,
      setting = unname(labels),
      `ms per generation` = format_ms(median_time(paired$times)),
      `ordinary over this` = c(format_ratio(ratio), ""),
      `GC share` = format_percent(med(paired$runs, "gc") / med(paired$runs, "seconds"), 1),
      check.names = FALSE
    )
  }
  sections$pairs <- c(
    "### A generation with the allocator's thresholds raised",
    "",
    paste("Each run a fresh R process started with the environment variables",
          "shown (they must be set before R starts; the package sets none and",
          "changes no process-wide setting), the two settings interleaved round",
          "by round; a run's time per generation is the mean over its",
          "generations after the first population (the clock noted by a",
          "monitor at each), the table's the median run's; `ordinary over",
          "this` is the median of the ratios round by round (target: at most",
          "1.2x at the two large shapes). `GC share` is the garbage",
          "collector's time (gc.time()) over the whole run's."),
    "",
    markdown_table(rows_table(rows)),
    ""
  )
}

if ("scaling" %in% parts) {
  by_genes <- lapply(c(1e3, 1e4, 1e5), function(g) {
    list(label = sprintf("P=100, G=%s, S=128", format(g, big.mark = ",", scientific = FALSE)),
         shape = list(genes = as.integer(g), samples = 128L), population_size = 100L,
         generations = if (g > 1e4) 10L else 50L)
  })
  by_size <- lapply(c(50, 100, 200, 400, 800, 1600, 3200), function(p) {
    list(label = sprintf("P=%d, G=1,000, S=128", as.integer(p)),
         shape = list(genes = 1000L, samples = 128L), population_size = as.integer(p),
         generations = if (p > 800) 10L else 50L)
  })
  scaled <- function(cases, per) {
    exprs <- lapply(cases, function(case) bquote(in_process(.(case), "ordinary")[["generation"]]))
    names(exprs) <- vapply(cases, `[[`, "", "label")
    times <- median_time(time_rounds(exprs, rounds = 3, self_timed = TRUE))
    unit <- times / vapply(cases, per, 0)
    data.frame(shape = names(times), `ms per generation` = format_ms(times),
               unit = format_ns(unit), `vs the first` = format_ratio(unit / unit[[1]]),
               check.names = FALSE)
  }
  genes_table <- scaled(by_genes, function(case) case$population_size * case$shape$genes)
  names(genes_table)[3] <- "ns per cell (individual x gene)"
  size_table <- scaled(by_size, function(case) case$population_size)
  names(size_table)[3] <- "ns per individual"
  sections$scaling <- c(
    "### Time per generation against the genes and the population",
    "",
    paste("Ordinary processes, three rounds, a run's time per generation as",
          "above (after the first population). Target: the time per cell flat",
          "within 1.2x from 1,000 to 100,000 genes, and per individual from 50",
          "to 3,200."),
    "",
    markdown_table(genes_table),
    "",
    markdown_table(size_table),
    ""
  )
}

if ("memory" %in% parts) {
  memory_cases <- list(
    short = list(label = "10 generations", shape = list(genes = 12625L, samples = 128L),
                 population_size = 400L, generations = 10L),
    long = list(label = "100 generations", shape = list(genes = 12625L, samples = 128L),
                population_size = 400L, generations = 100L)
  )
  rows <- list()
  for (name in names(memory_cases)) {
    case <- memory_cases[[name]]
    paired <- paired_runs(case, names(settings), 3)
    m <- matrix_mib(case)
    rows[[name]] <- data.frame(
      run = case$label, setting = unname(labels),
      `VmHWM growth, MiB` = sprintf("%.0f", med(paired$runs, "peak") / 1024),
      `VmHWM growth, population matrices` = sprintf("%.2f", med(paired$runs, "peak") / 1024 / m),
      `R's peak growth, population matrices` = sprintf("%.2f", med(paired$runs, "r_peak") / m),
      `GC seconds` = format_number(med(paired$runs, "gc")),
      check.names = FALSE
    )
  }
  # What one generation allocates at that shape, in a fresh ordinary
  # process: every allocation of at least 1 MiB in the run's third
  # generation (Rprofmem), by the function that made it.
  allocations_run <- function(shape, population_size) {
    source(file.path("bench", "runs.R"), local = TRUE)
    reference <- bench_reference(shape)
    log <- tempfile()
    note <- function(state) {
      if (state$generation == 2L) utils::Rprofmem(log, threshold = 2^20)
      if (state$generation == 3L) utils::Rprofmem(NULL)
      TRUE
    }
    set.seed(1)
    Velmo::velmo(reference, population_size = population_size, generations = 4L,
                 progress = FALSE, monitor = note)
    lines <- grep("^[0-9]+ :", readLines(log), value = TRUE)
    bytes <- as.numeric(sub(" :.*", "", lines))
    calls <- regmatches(lines, gregexpr("\"[^\"]+\"", lines))
    where <- vapply(calls, function(x) {
      x <- gsub("\"", "", x)
      paste(x[seq_len(min(3L, length(x)))], collapse = " in ")
    }, "")
    data.frame(where = where, bytes = bytes)
  }
  allocated <- callr::r(allocations_run, list(memory_cases$short$shape,
                                              memory_cases$short$population_size),
                        env = callr::rcmd_safe_env())
  m <- matrix_mib(memory_cases$short) * 2^20
  size <- sprintf("%.2f", allocated$bytes / m)
  key <- factor(paste(allocated$where, size), levels = unique(paste(allocated$where, size)))
  first <- !duplicated(key)
  allocation_table <- data.frame(
    `made by` = paste0("`", allocated$where[first], "`"),
    count = as.vector(table(key)),
    `population matrices each` = size[first],
    check.names = FALSE
  )
  sections$memory <- c(
    "### Peak memory of a default run at P=400, G=12625, S=128",
    "",
    sprintf(paste("A population-sized matrix is %.1f MiB. Growth of the process's",
                  "peak resident memory (VmHWM) and of R's own peak of vector memory",
                  "(gc()'s maximum) over what the process held before the run (R and",
                  "the reference data), the median of three runs of each setting",
                  "interleaved; target: at most 4.5 population matrices after 100",
                  "generations, and no growth with the run's length."),
            matrix_mib(memory_cases$short)),
    "",
    markdown_table(rows_table(rows)),
    "",
    sprintf(paste("The allocations of at least 1 MiB in one generation (the third",
                  "of a default run, `Rprofmem()` in an ordinary process), %.2f",
                  "population matrices in all, by where they were made (innermost",
                  "call first):"),
            sum(allocated$bytes) / m),
    "",
    markdown_table(allocation_table),
    "",
    paste("Alive at once: while crossover runs, the population, the parents and",
          "the offspring; while mutation runs, the population, the offspring, the",
          "run's matrix of zeros that mutation draws into (kept from generation",
          "to generation, `zeros_for()`, R/mutation_step.R) and the steps; while",
          "replacement runs, the population, the zeros, the mutated offspring and",
          "the next population. The rows gathered for scoring are held beside the",
          "two populations until the run's state is committed, when the old",
          "population goes. Mutating a block of rows at a time would leave three",
          "alive at once, but it copies each block out and back (a population",
          "matrix of garbage more per generation), which made a generation",
          "slower at both large shapes when it was tried. R's peak also counts",
          "garbage not yet collected, and R sets its next collection from what",
          "was alive at its last, so its peak lies above the most alive at once."),
    ""
  )
}

if ("setup" %in% parts) {
  setup_case <- list(label = "P=16, G=12625, S=4096", shape = list(genes = 12625L, samples = 4096L),
                     population_size = 16L, generations = 10L)
  setup <- paired_runs(setup_case, "ordinary", 3)$runs$ordinary
  sections$setup <- c(
    "### Setup on large reference data",
    "",
    sprintf(paste("At %s (ordinary processes, three runs), the time from the",
                  "call to the first population scored (argument checks, the",
                  "data's fingerprint, the step units, the first population and",
                  "its fitness; the package loaded before) is %s generations' worth",
                  "(the median run's, in its own median generation of %s ms; target:",
                  "at most 10). `bench/setup.R` (section \"The setup of a run on",
                  "large reference data, piece by piece\") gives its pieces."),
            setup_case$label, format_number(stats::median(setup[, "setup"])),
            format_ms(stats::median(setup[, "generation"]))),
    ""
  )
}

# A table not measured this time keeps its text from bench/README.md, so
# that measuring some of them leaves the others in place.
headings <- c(pairs = "### A generation with", scaling = "### Time per generation",
              memory = "### Peak memory", setup = "### Setup on large")
readme <- readLines(file.path("bench", "README.md"))
body <- readme[seq(match("<!-- begin allocator -->", readme) + 1L,
                   match("<!-- end allocator -->", readme) - 1L)]
starts <- grep("^### ", body)
stops <- c(starts[-1L], grep("^Measured on", body)[1L]) - 1L
for (part in setdiff(names(headings), names(sections))) {
  at <- which(startsWith(body[starts], headings[[part]]))
  if (length(at) == 1L) sections[[part]] <- body[starts[at]:stops[at]]
}

write_section("allocator", c(
  "## A generation at large shapes: allocator, scaling, memory, setup",
  "",
  paste("`Rscript bench/allocator.R`. `velmo()` with its defaults, each run",
        "in a fresh R process. glibc serves a block above its mmap threshold",
        "with fresh pages and returns them when the block is freed, so in an",
        "ordinary process large results pay for page faults and zeroing again",
        "and again; with the thresholds raised, freed memory stays in the",
        "process and is reused warm, at the price of a process that keeps its",
        "peak (a user's choice: the package changes no process-wide",
        "setting). The routines ask the kernel to back their large results",
        "with large pages, so where it takes the advice (the last line gives",
        "its mode) that fresh memory is faulted in a large page at a time; R's",
        "own large temporaries are not. Figures for the ordinary process are",
        "the ones the other sections quote."),
  "",
  unlist(sections[intersect(c("pairs", "scaling", "memory", "setup"), names(sections))]),
  machine_line(ordinary = FALSE),
  "Allocator settings: as each table's `setting` column says; tables without one ran in ordinary processes (glibc's defaults).",
  large_pages_line()
))
