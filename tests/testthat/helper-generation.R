# Plain-R transcriptions of crossover, mutation and replacement. They make
# the same random draws in the same order as the native operators, one value
# at a time, so a native result and its transcription under one seed must be
# identical() and leave .Random.seed identical too.

# Each offspring row is the mean of two parent rows drawn with replacement:
# a then b, both drawn before any gene is read, also when there are no genes.
ref_crossover <- function(parents, num_offspring) {
  rows <- nrow(parents)
  genes <- ncol(parents)
  offspring <- matrix(0, num_offspring, genes)
  for (i in seq_len(num_offspring)) {
    a <- floor(runif(1) * rows) + 1
    b <- floor(runif(1) * rows) + 1
    for (j in seq_len(genes)) {
      offspring[i, j] <- (parents[a, j] + parents[b, j]) * 0.5
    }
  }
  offspring
}

# Cells are visited row by row; every cell costs one uniform, and a mutated
# cell's normal deviate follows its uniform at once.
ref_mutation <- function(offspring, mutation_rate) {
  mutated <- offspring
  for (i in seq_len(nrow(offspring))) {
    for (j in seq_len(ncol(offspring))) {
      u <- runif(1)
      if (isTRUE(mutation_rate > u)) {
        mutated[i, j] <- rnorm(1, 0, 0.1) + mutated[i, j]
      }
    }
  }
  mutated
}

# Offspring row i overwrites a row of the copy drawn with replacement; only
# the population's columns are copied, and a later row wins a repeated target.
ref_replacement <- function(population, offspring, num_replaced) {
  result <- population
  if (is.na(num_replaced) || num_replaced <= 0) return(result)
  rows <- nrow(population)
  for (i in seq_len(num_replaced)) {
    target <- floor(runif(1) * rows) + 1
    for (j in seq_len(ncol(population))) {
      result[target, j] <- offspring[i, j]
    }
  }
  result
}

# A copy that shares no memory with x, to see later whether x was written to.
deep_copy <- function(x) unserialize(serialize(x, NULL))

# The address of an R object, to tell a new result from the input itself.
object_address <- function(x) {
  sub("^@([0-9a-fx]+) .*", "\\1", utils::capture.output(.Internal(inspect(x)))[1])
}
