# Shared by the benchmark scripts: each one rewrites only its own section of
# bench/README.md, between <!-- begin NAME --> and <!-- end NAME -->.
write_section <- function(name, lines, file = file.path("bench", "README.md")) {
  text <- if (file.exists(file)) readLines(file) else "# Benchmarks"
  begin <- sprintf("<!-- begin %s -->", name)
  end <- sprintf("<!-- end %s -->", name)
  block <- c(begin, lines, end)
  from <- match(begin, text)
  to <- match(end, text)
  if (is.na(from) || is.na(to)) {
    text <- c(text, "", block)
  } else {
    text <- c(text[seq_len(from - 1)], block, text[-seq_len(to)])
  }
  writeLines(text, file)
}

# A markdown table from a data frame.
markdown_table <- function(df) {
  cells <- lapply(df, function(x) if (is.numeric(x)) format(signif(x, 3)) else as.character(x))
  rows <- do.call(paste, c(cells, sep = " | "))
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    paste("|", rows, "|"))
}

# The rows a script collected, one data frame each, as one table, which is
# also shown on the console as the run ends.
rows_table <- function(rows) {
  table <- do.call(rbind, rows)
  print(table, row.names = FALSE)
  table
}

# The CPU's model and the vector extensions that decide the package's
# fitness path (AVX-512F, else AVX2, else the portable one), from lscpu's
# flags as /proc/cpuinfo lists them.
cpu_features <- function() {
  info <- tryCatch(readLines("/proc/cpuinfo"), error = function(e) character())
  model <- sub(".*: ", "", grep("^model name", info, value = TRUE)[1])
  if (is.na(model)) model <- "unknown CPU"
  flags <- strsplit(sub(".*: ", "", grep("^flags", info, value = TRUE)[1]), " ")[[1]]
  has <- function(flag) if (flag %in% flags) "yes" else "no"
  path <- if ("avx512f" %in% flags) "AVX-512F" else if ("avx2" %in% flags) "AVX2" else "portable"
  list(model = model, text = sprintf("AVX2 %s, AVX-512F %s, FMA %s: fitness runs its %s path",
                                     has("avx2"), has("avx512f"), has("fma"), path))
}

# `ordinary = FALSE` for a table whose processes were started otherwise,
# which it then says itself.
machine_line <- function(ordinary = TRUE) {
  cpu <- cpu_features()
  sprintf("Measured on %s (%s), %d cores, %s, %s%s.",
          cpu$model, cpu$text, parallel::detectCores(), R.version.string, format(Sys.Date()),
          if (ordinary) ", in ordinary R processes (glibc's default allocator settings)" else "")
}

# The timing loop every script uses. `exprs` is a named list of quoted
# expressions, evaluated in `env`. Each round runs all of them once, in a
# fresh random order, so that load from other processes hits them alike;
# a run is `iterations[[name]]` evaluations (one number, or one per name),
# and its time is their median. With `self_timed = TRUE` an expression's
# value is its own time in seconds (for work timed inside another process).
# Returns a rounds x expressions matrix of seconds.
time_rounds <- function(exprs, rounds = 5, iterations = 1, env = parent.frame(),
                        self_timed = FALSE) {
  iterations <- rep_len(as.list(iterations), length(exprs))
  names(iterations) <- names(exprs)
  times <- matrix(NA_real_, rounds, length(exprs),
                  dimnames = list(NULL, names(exprs)))
  for (r in seq_len(rounds)) {
    for (name in sample(names(exprs))) {
      runs <- vapply(seq_len(iterations[[name]]), function(i) {
        if (self_timed) return(as.double(eval(exprs[[name]], env)))
        started <- bench::hires_time()
        eval(exprs[[name]], env)
        as.double(bench::hires_time() - started)
      }, numeric(1))
      times[r, name] <- stats::median(runs)
    }
  }
  times
}

# The usual summaries of time_rounds(): the median over rounds, and the
# fastest round (least disturbed by other load).
median_time <- function(times) apply(times, 2, stats::median)
best_time <- function(times) apply(times, 2, min)

# Each contender's fastest run, for code that runs in microseconds, where a
# core's speed on this shared machine changes from second to second: every
# contender runs once per round, in a fresh order, so the runs are
# interleaved one by one, `iterations` times `rounds` runs each, at most
# 3000. Contenders of very different cost get one number of iterations
# each, by name, and their time is then the median of that many runs in
# their fastest round.
best_of <- function(exprs, iterations, rounds, env = parent.frame()) {
  if (length(iterations) == 1) {
    runs <- min(3000, rounds * iterations)
    return(best_time(time_rounds(exprs, rounds = runs, iterations = 1, env = env)))
  }
  iterations <- unname(iterations[names(exprs)])
  best_time(time_rounds(exprs, rounds = rounds, iterations = iterations, env = env))
}

# Number formats shared by the tables and the text. Times are given in
# seconds; `format` is formatC()'s ("g": significant digits, "f": digits
# after the point).
format_time <- function(seconds, scale, digits, format) {
  formatC(scale * seconds, format = format, digits = digits)
}
format_ms <- function(seconds, digits = 3, format = "g") format_time(seconds, 1e3, digits, format)
format_us <- function(seconds, digits = 3, format = "g") format_time(seconds, 1e6, digits, format)
format_ns <- function(seconds, digits = 3, format = "g") format_time(seconds, 1e9, digits, format)
format_number <- function(x, digits = 3, format = "g") formatC(x, format = format, digits = digits)
format_ratio <- function(x, digits = 2, suffix = "x") sprintf("%.*f%s", digits, x, suffix)
# A fraction as a percentage; `sign = TRUE` shows + on gains.
format_percent <- function(x, digits = 2, format = "f", sign = FALSE) {
  sprintf(paste0("%", if (sign) "+", ".*", format, "%%"), digits, 100 * x)
}
format_bytes <- function(x) {
  ifelse(x >= 2^20, sprintf("%.2f MiB", x / 2^20), sprintf("%.1f KiB", x / 2^10))
}

# Installs this checkout, built with the preprocessor definitions `defines`
# ("" for the build as shipped), into a temporary library through
# tools/install.sh, and returns the path of its shared library, to be
# loaded beside the installed package.
install_build <- function(defines = "") {
  lib <- tempfile("velmo-lib-")
  args <- c(file.path("tools", "install.sh"), "--lib", lib, "--no-deps", "--verbose")
  if (nzchar(defines)) {
    makevars <- tempfile("Makevars-")
    writeLines(paste("CPPFLAGS +=", defines), makevars)
    args <- c(args, "--makevars", makevars)
  }
  log <- tempfile("install-")
  status <- system2("bash", args, stdout = log, stderr = log)
  if (status != 0) {
    writeLines(readLines(log))
    stop("installing the build with '", defines, "' failed")
  }
  if (nzchar(defines) && !any(grepl(defines, readLines(log), fixed = TRUE))) {
    stop("the build did not see ", defines)
  }
  file.path(lib, "Velmo", "libs", "Velmo.so")
}

# The vector extensions the CPU offers that the package's kernels use, as
# lscpu lists them among its flags.
cpu_flags_line <- function() {
  flags <- tryCatch({
    info <- readLines("/proc/cpuinfo")
    strsplit(sub(".*: ", "", grep("^flags", info, value = TRUE)[1]), " ")[[1]]
  }, error = function(e) character(0))
  sprintf("CPU flags: AVX2 %s, AVX-512F %s.",
          if ("avx2" %in% flags) "yes" else "no",
          if ("avx512f" %in% flags) "yes" else "no")
}

# One of the installed package's internal functions, for the scripts that
# time the driver's parts on their own.
velmo_internal <- function(name) get(name, envir = asNamespace("Velmo"))

# The installed package's own routines, as its namespace holds them: once the
# version before is loaded too, the name "Velmo" could mean either library.
installed_routine <- function(name) {
  get(paste0("_Velmo_", name, "_cpp"), envir = asNamespace("Velmo"))
}

# The routines `names` of the version before, where VELMO_BEFORE names the
# library that holds it, loaded beside the package's; NULL without one.
before_routines <- function(names) {
  library <- Sys.getenv("VELMO_BEFORE")
  if (!nzchar(library)) return(NULL)
  dll <- dyn.load(file.path(library, "Velmo", "libs", "Velmo.so"), local = TRUE,
                  now = TRUE)
  lapply(stats::setNames(names, names), function(name) {
    getNativeSymbolInfo(paste0("_Velmo_", name, "_cpp"), dll)
  })
}

