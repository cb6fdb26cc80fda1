# Number and text formats shared by what Velmo prints: print() and
# summary(), plot()'s messages and the progress bar.

# Fitness figures carry 7 significant digits, trailing zeros included, so
# figures side by side show the same precision.
format_fitness <- function(x) {
  format_significant(x, 7L)
}

# A difference of fitness figures is as precise as the figures themselves:
# as many decimals as `reference` shows.
format_gap <- function(gap, reference) {
  decimals <- if (is.finite(gap) && is.finite(reference) && reference != 0) {
    fixed_decimals(reference, 7L)
  } else {
    NA
  }
  if (is.na(decimals)) return(format_fitness(gap))
  formatC(gap, format = "f", digits = decimals, big.mark = ",")
}

# A gap relative to the optimum, as a percentage to 3 significant digits.
format_relative_gap <- function(x) {
  paste0(format_significant(100 * x, 3L), "%")
}

format_significant <- function(x, digits) {
  vapply(x, function(value) {
    if (!is.finite(value)) return(format(value))
    if (value == 0) return("0")
    decimals <- fixed_decimals(value, digits)
    if (is.na(decimals)) {
      formatC(value, format = "e", digits = digits - 1L)
    } else {
      formatC(value, format = "f", digits = decimals, big.mark = ",")
    }
  }, "", USE.NAMES = FALSE)
}

# The decimals that show a finite, nonzero `value` to `digits` significant
# digits, or NA for a value so small or large that it is shown in
# scientific notation.
fixed_decimals <- function(value, digits) {
  magnitude <- floor(log10(abs(signif(value, digits))))
  if (magnitude < -4 || magnitude >= 15) return(NA)
  max(digits - 1L - magnitude, 0L)
}

format_seconds <- function(x) {
  seconds <- as.double(x, units = "secs")
  if (!is.finite(seconds)) return(format(seconds))
  if (seconds < 1) {
    sprintf("%s ms", formatC(1000 * seconds, format = "f", digits = 1))
  } else {
    sprintf("%s s", formatC(seconds, format = "f", digits = 2))
  }
}

plural <- function(n, word) {
  sprintf("%s %s%s", format_count(n), word, if (n == 1) "" else "s")
}

# Counts in full, never as 1e+05, beyond the range of an integer too (a
# budget of evaluations may pass it); past 15 digits a double no longer holds
# every whole number, and the count is shown in 15 significant digits. C's
# %.15g drops the trailing zeros itself: format() finds the fewest digits in
# long double arithmetic, which not every platform (nor valgrind) has.
format_count <- function(n) {
  if (!is.finite(n)) return(format(n))
  if (abs(n) <= .Machine$integer.max) return(formatC(n, format = "d"))
  if (abs(n) < 1e15) return(formatC(n, format = "f", digits = 0))
  sprintf("%.15g", n)
}

capitalise <- function(text) {
  paste0(toupper(substr(text, 1L, 1L)), substring(text, 2L))
}
