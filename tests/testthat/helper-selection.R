# Plain-R parent selection as a repeated strict-minimum scan: every slot scans
# all rows in ascending order, skips rows already taken, and keeps a row only
# if its fitness is strictly below the best so far (starting from +Inf). So
# ties go to the lowest row, NA, NaN and +Inf are never taken, and -0 == +0.
ref_selection <- function(population, fitness, num_parents) {
  size <- nrow(population)
  genes <- ncol(population)
  parents <- matrix(0, num_parents, genes)
  taken <- rep(FALSE, size)
  for (i in seq_len(num_parents)) {
    best <- Inf
    best_row <- 0L
    for (j in seq_len(size)) {
      if (taken[j]) next
      v <- fitness[[j]]
      if (!is.na(v) && v < best) {
        best <- v
        best_row <- j
      }
    }
    if (best_row == 0L) stop("no eligible row left for parent slot ", i)
    for (g in seq_len(genes)) parents[i, g] <- population[best_row, g]
    taken[best_row] <- TRUE
  }
  parents
}
