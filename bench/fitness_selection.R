# Fitness and parent selection against what the machine can do at best
# (bench/limits.cpp: register-only limit loops for fitness, a copy of the
# result for selection), against the version before (a library holding an
# earlier build of Velmo, named by VELMO_BEFORE), against straightforward
# implementations with checked element access
# (bench/baseline_fitness_selection.cpp) and, for fitness, against plain R
# (the tests' transcription). Every result is checked to be identical before
# anything is timed. Run from the package root after installing:
#   VELMO_BEFORE=/path/to/old/library Rscript bench/fitness_selection.R
suppressPackageStartupMessages({
  library(Velmo)
  library(bench)
})
source(file.path("bench", "report.R"))
source(file.path("tests", "testthat", "helper-transcriptions.R"))
source(file.path("tests", "testthat", "helper-exactness.R"))
Rcpp::sourceCpp(file.path("bench", "baseline_fitness_selection.cpp"))
Rcpp::sourceCpp(file.path("bench", "limits.cpp"))
limits_library <- getLoadedDLLs()[[length(getLoadedDLLs())]][["path"]]

before <- before_routines(c("evaluate_fitness", "selection"))
# Builds of this tree with a build-time switch (src/fitness.h), installed
# into a temporary library and loaded beside the package.
install_build_fitness <- function(defines) {
  dll <- dyn.load(install_build(defines), local = TRUE, now = TRUE)
  getNativeSymbolInfo("_Velmo_evaluate_fitness_cpp", dll)
}
fitness_portable <- install_build_fitness("-DVELMO_NO_CLONES")
fitness_wide_on_avx2 <- install_build_fitness("-DVELMO_WIDE_AS_AVX2")
fitness_now <- installed_routine("evaluate_fitness")
selection_now <- installed_routine("selection")
fitness_before <- before$evaluate_fitness
selection_before <- before$selection

allocated <- function(expr) {
  m <- bench::mark(exprs = list(x = expr), env = parent.frame(), iterations = 1,
                   check = FALSE, filter_gc = FALSE, memory = TRUE)
  as.numeric(m$mem_alloc)
}


# The limit loops' disassembly: no fused instruction anywhere in the
# function, and an innermost loop (the one over samples) that keeps every
# value in registers: its only memory operand is the broadcast sample.
disassembly <- function(library) {
  text <- system2("objdump", c("-d", "--no-show-raw-insn", library), stdout = TRUE)
  heads <- grep("^[0-9a-f]+ <_ZN12_GLOBAL__N_1[0-9]+limit_avx(2|512)_[0-9]+E.*>:$", text)
  do.call(rbind, lapply(heads, function(h) {
    symbol <- sub(".*(limit_avx(2|512)_[0-9]+).*", "\\1", text[h])
    end <- h + which(text[-seq_len(h)] == "")[1]
    body <- text[(h + 1):(end - 1)]
    address <- strtoi(sub("^ *([0-9a-f]+):.*", "\\1", body), 16L)
    instruction <- trimws(sub("^ *[0-9a-f]+:\\s*", "", body))
    mnemonic <- sub(" .*", "", instruction)
    target <- ifelse(grepl("^j", mnemonic), strtoi(sub("^j[a-z]+ +([0-9a-f]+).*", "\\1", instruction), 16L), NA)
    # The loop over samples is the backward jump's range with the most
    # subtractions in it.
    back <- which(!is.na(target) & target < address)
    subtractions <- vapply(back, function(j) {
      sum(mnemonic[address >= target[j] & address <= address[j]] == "vsubpd")
    }, 0)
    inner <- back[which.max(subtractions)]
    loop <- instruction[address >= target[inner] & address <= address[inner]]
    loop_mnemonic <- sub(" .*", "", loop)
    data.frame(
      symbol = symbol,
      fused = sum(grepl("^vfn?m(add|sub)", mnemonic)),
      subtract = sum(loop_mnemonic == "vsubpd"),
      multiply = sum(loop_mnemonic == "vmulpd"),
      add = sum(loop_mnemonic == "vaddpd"),
      other_memory = sum(grepl("\\(", loop) & loop_mnemonic != "vbroadcastsd"),
      stringsAsFactors = FALSE
    )
  }))
}

set.seed(20240601)
# Other processes on a shared machine compete for its memory bandwidth,
# which the shapes that read a large reference feel first.
load_at_start <- paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")

# The limit loops, per squared difference. The fastest that keeps to its
# contract (register-only, nothing fused) is the limit; it runs again beside
# the operator at every shape, so that each ratio comes from one stretch of
# time.
limits <- fitness_limits()
limits <- merge(limits, disassembly(limits_library), by = "symbol")
limits$register_only <- limits$fused == 0 & limits$other_memory == 0 &
  limits$subtract == limits$accumulators & limits$multiply == limits$accumulators &
  limits$add == limits$accumulators
limit_reps <- function(isa, accumulators, lanes, work = 2e8) round(work / (128 * accumulators * lanes))
limit_call <- function(row, work = 2e8) {
  bquote(fitness_limit(.(row$isa), .(row$accumulators), .(limit_reps(row$isa, row$accumulators, row$lanes, work))))
}
run <- limits[limits$runs, ]
limit_time <- best_of(setNames(lapply(seq_len(nrow(run)), function(i) limit_call(run[i, ])), run$symbol),
                       iterations = 15, rounds = 7)
run$ns <- limit_time[run$symbol] /
  (limit_reps(run$isa, run$accumulators, run$lanes) * 128 * run$accumulators * run$lanes)
best_limit <- run[run$register_only, ][which.min(run$ns[run$register_only]), ]

# A population whose values start `offsets` bytes past a 64-byte boundary
# (R allows any multiple of 16): fresh matrices until one lands there, with
# blocks of other sizes allocated in between to move the allocator on; NULL
# if none does.
offset_population <- function(nrow, ncol, offsets, tries = 500) {
  spacers <- list()
  for (i in seq_len(tries)) {
    m <- spread_matrix(nrow, ncol)
    if (data_offset(m) %in% offsets) return(m)
    spacers[[length(spacers) + 1]] <- numeric(sample(c(2, 300, 20000, 200000), 1))
  }
  NULL
}

# Fitness at the shapes of the issue, against the limit, the portable path
# and the version before, per squared difference: the common shapes, a
# population of 16 against a large reference (too few individuals to read
# the reference more than once), 8 samples (little work per gene) with the
# population 16 bytes off a cache line, and 1024 to 4096 samples at 500
# genes, where the cost per squared difference must not grow.
limit_shapes <- list(
  list(P = 200L, G = 2000L, S = 128L),
  list(P = 100L, G = 12625L, S = 128L),
  list(P = 1000L, G = 500L, S = 128L),
  list(P = 400L, G = 12625L, S = 128L),
  list(P = 16L, G = 12625L, S = 4096L),
  list(P = 100L, G = 12625L, S = 8L, offsets = c(16L, 48L)),
  list(P = 100L, G = 500L, S = 1024L),
  list(P = 100L, G = 500L, S = 2048L),
  list(P = 100L, G = 500L, S = 4096L)
)
limit_rows <- list()
per_difference <- list()
for (shape in limit_shapes) {
  reference <- spread_matrix(shape$G, shape$S)
  population <- if (is.null(shape$offsets)) {
    spread_matrix(shape$P, shape$G)
  } else {
    offset_population(shape$P, shape$G, shape$offsets)
  }
  if (is.null(population)) {
    message("no population at offset ", paste(shape$offsets, collapse = " or "), "; row skipped")
    next
  }
  label <- sprintf("P=%d G=%d S=%d", shape$P, shape$G, shape$S)
  if (!is.null(shape$offsets)) {
    label <- sprintf("%s, population %d bytes past a 64-byte boundary", label, data_offset(population))
  }
  mine <- .Call(fitness_now, reference, population)
  stopifnot(identical(mine, baseline_fitness(reference, population)),
            identical(mine, .Call(fitness_portable, reference, population)),
            identical(mine, .Call(fitness_wide_on_avx2, reference, population)))
  if (!is.null(fitness_before)) stopifnot(identical(mine, .Call(fitness_before, reference, population)))
  work <- shape$P * shape$G * shape$S
  limit_work <- limit_reps(best_limit$isa, best_limit$accumulators, best_limit$lanes, work) *
    128 * best_limit$accumulators * best_limit$lanes
  exprs <- list(package = quote(.Call(fitness_now, reference, population)),
                portable = quote(.Call(fitness_portable, reference, population)),
                limit = limit_call(best_limit, work))
  if (!is.null(fitness_before)) exprs$before <- quote(.Call(fitness_before, reference, population))
  iterations <- max(5, round(2e9 / work))
  t <- best_of(exprs, iterations, rounds = 7)
  per <- t[["package"]] / work
  limit_ns <- t[["limit"]] / limit_work
  per_difference[[label]] <- c(package = per,
                               before = if (is.null(fitness_before)) NA else t[["before"]] / work)
  limit_rows[[length(limit_rows) + 1]] <- data.frame(
    shape = label,
    `package ms` = format_ms(t[["package"]]),
    `ns per squared difference` = format_ns(per, 4, "f"),
    `limit ns` = format_ns(limit_ns, 4, "f"),
    `vs limit` = format_ratio(per / limit_ns),
    `portable vs limit` = format_ratio(t[["portable"]] / work / limit_ns),
    `before ms` = if (is.null(fitness_before)) "" else format_ms(t[["before"]]),
    `before vs limit` = if (is.null(fitness_before)) "" else format_ratio(t[["before"]] / work / limit_ns),
    `before / package` = if (is.null(fitness_before)) "" else format_ratio(t[["before"]] / t[["package"]]),
    check.names = FALSE
  )
}
# The cost per squared difference at 4096 samples over that at 1024.
growth <- per_difference[["P=100 G=500 S=4096"]] / per_difference[["P=100 G=500 S=1024"]]
limit_table <- rows_table(limit_rows)

# The package against the checked loop and plain R.
rows <- list()
fitness_shapes <- list(
  list(P = 200L, G = 2000L, S = 128L, rounds = 5, it = c(package = 50, loop = 3, plain_r = 1)),
  list(P = 100L, G = 12625L, S = 128L, rounds = 5, it = c(package = 20, loop = 2, plain_r = 1)),
  list(P = 50L, G = 100L, S = 20L, rounds = 7, it = c(package = 2000, loop = 500, plain_r = 5))
)
for (shape in fitness_shapes) {
  reference <- spread_matrix(shape$G, shape$S)
  population <- spread_matrix(shape$P, shape$G)
  mine <- .Call(fitness_now, reference, population)
  stopifnot(identical(mine, baseline_fitness(reference, population)),
            identical(mine, ref_evaluate_fitness(reference, population)))
  t <- best_of(list(
    package = quote(.Call(fitness_now, reference, population)),
    loop = quote(baseline_fitness(reference, population)),
    plain_r = quote(ref_evaluate_fitness(reference, population))
  ), shape$it, shape$rounds)
  mem <- allocated(quote(.Call(fitness_now, reference, population)))
  rows[[length(rows) + 1]] <- data.frame(
    operator = "fitness",
    shape = sprintf("P=%d G=%d S=%d", shape$P, shape$G, shape$S),
    `package ms` = format_ms(t[["package"]]),
    `checked loop ms` = format_ms(t[["loop"]]),
    `vs loop` = format_ratio(t[["loop"]] / t[["package"]], 1),
    `plain R ms` = format_ms(t[["plain_r"]]),
    `vs plain R` = format_ratio(t[["plain_r"]] / t[["package"]], 1),
    `R memory per call` = format_bytes(mem),
    result = format_bytes(as.numeric(object.size(mine))),
    check.names = FALSE
  )
}

# Selection against a copy of its result and the version before, and at the
# smaller shapes against the checked loop.
selection_shapes <- list(
  list(N = 400L, k = 134L, G = 12625L, rounds = 7, it = 15, loop = FALSE),
  list(N = 100000L, k = 50000L, G = 20L, rounds = 3, it = 50, loop = TRUE),
  list(N = 1000L, k = 500L, G = 20L, rounds = 7, it = 2000, loop = TRUE)
)
selection_rows <- list()
traffic <- character()
for (shape in selection_shapes) {
  population <- matrix(rnorm(shape$N * shape$G), shape$N, shape$G)
  # Ties, and values that are never chosen, as a real run produces them.
  fitness <- round(rexp(shape$N), 3)
  fitness[sample(shape$N, shape$N %/% 100)] <- rep_len(c(NA, NaN, Inf), shape$N %/% 100)
  mine <- .Call(selection_now, population, fitness, shape$k)
  if (shape$loop) stopifnot(identical(mine, baseline_selection(population, fitness, shape$k)))
  if (!is.null(selection_before)) {
    stopifnot(identical(mine, .Call(selection_before, population, fitness, shape$k)))
  }
  exprs <- list(package = quote(.Call(selection_now, population, fitness, shape$k)),
                copy = quote(copy_result(mine)))
  if (!is.null(selection_before)) exprs$before <- quote(.Call(selection_before, population, fitness, shape$k))
  if (shape$loop) exprs$loop <- quote(baseline_selection(population, fitness, shape$k))
  iterations <- if (shape$loop) {
    c(package = shape$it, copy = shape$it, before = shape$it, loop = max(1, shape$it %/% 50))
  } else {
    shape$it
  }
  t <- best_of(exprs, iterations, shape$rounds)
  mem <- allocated(quote(.Call(selection_now, population, fitness, shape$k)))
  label <- sprintf("N=%d k=%d G=%d", shape$N, shape$k, shape$G)
  selection_rows[[length(selection_rows) + 1]] <- data.frame(
    shape = label,
    `package ms` = format_ms(t[["package"]]),
    `copy of result ms` = format_ms(t[["copy"]]),
    `vs copy` = format_ratio(t[["package"]] / t[["copy"]]),
    `before ms` = if (is.null(selection_before)) "" else format_ms(t[["before"]]),
    `before / package` = if (is.null(selection_before)) "" else format_ratio(t[["before"]] / t[["package"]]),
    `checked loop ms` = if (shape$loop) format_ms(t[["loop"]]) else "",
    `vs loop` = if (shape$loop) format_ratio(t[["loop"]] / t[["package"]], 1) else "",
    `R memory per call` = format_bytes(mem),
    result = format_bytes(as.numeric(object.size(mine))),
    check.names = FALSE
  )
  # Bytes selection must move against those of the copy: every cache line
  # of the population holding a chosen row is read (8 rows to a line), the
  # result is written; the copy reads and writes the result once.
  lines <- 1 - (1 - shape$k / shape$N)^8
  moved <- shape$N * shape$G * 8 * lines + shape$k * shape$G * 8
  traffic <- c(traffic, sprintf(
    "%s: %s of the population's cache lines hold a parent, so selection reads %s and writes %s where the copy reads and writes %s, %s the bytes",
    label, format_percent(lines, 0), format_bytes(shape$N * shape$G * 8 * lines), format_bytes(shape$k * shape$G * 8),
    format_bytes(shape$k * shape$G * 8), format_ratio(moved / (2 * shape$k * shape$G * 8))))
}
selection_table <- rows_table(selection_rows)

table <- rows_table(rows)

limit_list <- limits[order(limits$isa, limits$accumulators), ]
limit_list$ns <- ifelse(limit_list$runs, format_ns(run$ns[match(limit_list$symbol, run$symbol)], 4, "f"),
                        "not run here")
limit_list$checked <- sprintf("%d sub, %d mul, %d add in the loop; %d fused; %s",
                              limit_list$subtract, limit_list$multiply, limit_list$add,
                              limit_list$fused,
                              ifelse(limit_list$register_only, "register-only",
                                     sprintf("%d other memory operands", limit_list$other_memory)))

write_section("fitness-selection", c(
  "## Fitness and parent selection",
  "",
  paste("`VELMO_BEFORE=<library> Rscript bench/fitness_selection.R`, where the",
        "library holds the version before for comparison. Times are each",
        "contender's fastest run, the runs of all contenders interleaved one by",
        "one (for contenders of very different cost, the median of their runs",
        "in their fastest round): on this shared machine a core's speed changes",
        "from second to second, and the fastest run is the least disturbed;",
        "the process is an ordinary one (glibc's default allocator settings).",
        "Every result is checked to be identical to the checked loop's, the",
        "version before's and, for small shapes, plain R's before anything is",
        "timed."),
  "",
  "### Fitness against the machine's limit",
  "",
  paste("The limit (`bench/limits.cpp`) is a loop that does nothing but what",
        "fitness must do per squared difference: a subtraction, a",
        "multiplication and an addition, unfused, each individual in a vector",
        "lane of its own (so in the operator's order of additions), with",
        "values and sums in registers and the sample broadcast from a small",
        "array in cache. Its disassembly, checked by the script:"),
  "",
  markdown_table(limit_list[, c("isa", "accumulators", "lanes", "ns", "checked")]),
  "",
  sprintf(paste("The fastest register-only loop, %s with %d accumulators (%s ns per",
                "squared difference when timed alone), is the limit below, timed again",
                "beside the operator at every shape. `portable` is a build with",
                "`-DVELMO_NO_CLONES`, which has only",
                "the portable path (two lanes, as on a CPU without AVX2 or a build",
                "for another architecture). A build with `-DVELMO_WIDE_AS_AVX2`, whose",
                "wide path (the AVX-512F path's code, groups of eight lanes) runs on",
                "AVX2, is checked to give identical results at every shape; it is not",
                "timed, since without AVX-512 its vectors take two registers each and",
                "its sums no longer fit."),
          best_limit$isa, best_limit$accumulators, format_ns(best_limit$ns, 4, "f")),
  "",
  markdown_table(limit_table),
  "",
  sprintf(paste("Per squared difference, 4096 samples at 500 genes cost %s what 1024",
                "do (target: at most 1.10x)%s."),
          format_ratio(growth[["package"]]),
          if (is.na(growth[["before"]])) "" else sprintf("; the version before, %s", format_ratio(growth[["before"]]))),
  "",
  paste("How the kernel reads: a block of 512 individuals goes through the",
        "reference data tile by tile, each tile a few genes of a few samples,",
        "so that a sample's genes in a tile are one run of memory. A block of",
        "eight vectors of individuals or more copies each tile into a buffer",
        "with every gene's samples side by side (up to 256 samples, all of",
        "them for 2048 / samples genes; past that 32 genes by 64 samples, the",
        "sums carried from tile to tile) and all its groups of four vectors",
        "work from that copy (with 8 samples or fewer the tile's rows fit in",
        "the first-level cache however far apart they lie, and it is read in",
        "place instead); a smaller block, which uses each value only",
        "once, reads tiles of 512 genes by 16 samples in place: 16 streams",
        "through memory in order, the lines 64 genes ahead asked for as it",
        "goes, and two or four genes at a time when the population fills",
        "only one or two vectors, so that enough sums are in flight. The",
        "next tile's lines are asked for while the current one is worked on,",
        "the population's next values likewise, and each group's totals stay",
        "in registers from gene to gene. Loads make no assumption about",
        "alignment, so a population at any multiple of 16 bytes runs at the",
        "same speed; the padding lanes of a ragged last group read the next",
        "column, or a copy where that would pass the end of the storage."),
  "",
  paste0("This machine: ", cpu_features()$model, ", ", cpu_features()$text,
         "; load average when the run started: ", load_at_start, "."),
  "",
  "### Fitness against the checked loop and plain R",
  "",
  paste("The checked loop (`bench/baseline_fitness_selection.cpp`) goes one",
        "individual, gene and sample at a time; plain R is the tests'",
        "transcription. Memory is what R allocates per call (bench's",
        "`mem_alloc`) next to the size of the result; the difference, the same",
        "for every shape, is the context R allocates for the unwind protection",
        "around the result's allocation. Outside R's heap, fitness keeps 32",
        "KiB on the stack: the buffer of the reference data and the partial",
        "sums of one block of individuals."),
  "",
  markdown_table(table),
  "",
  "### Parent selection",
  "",
  paste("Against a copy of its result (`copy_result()` in `bench/limits.cpp`:",
        "R's duplicate of the parents matrix), the version before and, where",
        "it finishes in reasonable time, the checked loop (a repeated minimum",
        "scan). Outside R's heap selection keeps one `int` per eligible row",
        "and 8 bytes per parent."),
  "",
  markdown_table(selection_table),
  "",
  paste0(paste(traffic, collapse = ". "), "."),
  "",
  machine_line()
))
