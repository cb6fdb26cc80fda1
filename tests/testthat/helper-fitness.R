# Plain-R fitness in the package's fixed order of additions: for each gene,
# the squared differences go into that gene's own partial sum in ascending
# sample order, starting from 0; the finished partial sum is then added to the
# individual's total in ascending gene order, starting from 0.
#
# Each line of R arithmetic below rounds to double on its own, so nothing can
# be fused or carried in extended precision (unlike sum() or rowSums()). The
# arithmetic runs on all individuals at once, but every element of these
# vectors is one individual's own sequence of operations, in that order.
ref_evaluate_fitness <- function(reference_data, population) {
  genes <- nrow(reference_data)
  samples <- ncol(reference_data)
  size <- nrow(population)
  total <- rep(0, size)
  if (size == 0 || genes == 0 || samples == 0) return(total)
  for (j in seq_len(genes)) {
    x <- as.double(population[, j])
    partial <- rep(0, size)
    for (k in seq_len(samples)) {
      d <- reference_data[j, k] - x
      q <- d * d
      partial <- partial + q
    }
    total <- total + partial
  }
  total
}
