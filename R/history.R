# A run's history: one row per scored generation, grown in place.

# Runs saved by 0.1.0 have no best_so_far column; a running minimum that
# skips generations with no comparable fitness (all NaN) gives the same.
history_best_so_far <- function(history) {
  if (!is.null(history$best_so_far)) return(history$best_so_far)
  best <- history$best
  known <- !is.na(best)
  so_far <- cummin(ifelse(known, best, Inf))
  so_far[cumsum(known) == 0] <- NA_real_
  so_far
}

# The history grows with the generations actually run, doubling its room
# as needed, so an open-ended run allocates nothing up front.
new_history <- function(run, n) {
  run$history <- list(generation = integer(n), best = double(n),
                      mean = double(n), median = double(n),
                      best_so_far = double(n), step = double(n),
                      evaluations = double(n), restart = integer(n))
  run$history_length <- 0L
}

append_history <- function(run, generation, best, mean, median, best_so_far,
                           step, evaluations, restart) {
  # Taken out of the run while it is written, so each vector is modified in
  # place instead of copied.
  h <- run$history
  run$history <- NULL
  n <- run$history_length + 1L
  h <- room_for(h, n, 16L)
  h$generation[n] <- generation
  h$best[n] <- best
  h$mean[n] <- mean
  h$median[n] <- median
  h$best_so_far[n] <- best_so_far
  h$step[n] <- step
  h$evaluations[n] <- evaluations
  h$restart[n] <- restart
  run$history <- h
  run$history_length <- n
}

# Columns (a list of vectors of one length) with room for row `n`: doubled
# when full, so that appending a row at a time costs amortised constant
# time, never less than `least` rows.
room_for <- function(columns, n, least) {
  if (n <= length(columns[[1L]])) return(columns)
  room <- max(least, 2L * length(columns[[1L]]))
  lapply(columns, function(x) {
    length(x) <- room
    x
  })
}
