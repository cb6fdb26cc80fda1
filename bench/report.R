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
