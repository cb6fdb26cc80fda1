# Plain-R population initialisation. Every gene of every individual takes the
# value of one sample of the reference data chosen by its own uniform draw:
# individual 1 genes 1..G, then individual 2 genes 1..G, and so on, one
# runif(1) per cell and no other draw. The sample index is floor(u * S), so
# u strictly inside (0, 1) always lands on a column. The result carries only
# its dim; values are copied bit for bit (NA, NaN payloads and -0 included).
# Meant for population_size >= 0 and, when both are positive, at least one
# sample; the native routine refuses the other cases before drawing.
ref_initialize_population <- function(reference_data, population_size) {
  genes <- nrow(reference_data)
  samples <- ncol(reference_data)
  population <- matrix(0, population_size, genes)
  for (i in seq_len(population_size)) {
    for (j in seq_len(genes)) {
      u <- runif(1)
      k <- floor(u * samples)
      population[i, j] <- reference_data[j, k + 1]
    }
  }
  population
}
