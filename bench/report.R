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

machine_line <- function() {
  cpu <- tryCatch({
    info <- readLines("/proc/cpuinfo")
    sub(".*: ", "", grep("^model name", info, value = TRUE)[1])
  }, error = function(e) "unknown CPU")
  sprintf("Measured on %s, %d cores, %s, %s.", cpu, parallel::detectCores(),
          R.version.string, format(Sys.Date()))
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

# Number formats shared by the tables.
format_ms <- function(seconds, digits = 3) formatC(1000 * seconds, format = "g", digits = digits)
format_us <- function(seconds, digits = 3) formatC(1e6 * seconds, format = "g", digits = digits)
format_ratio <- function(x) sprintf("%.2fx", x)
format_percent <- function(x, digits = 2) sprintf("%.*f%%", digits, 100 * x)
