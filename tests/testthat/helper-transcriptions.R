# Plain-R transcriptions of the six operators, one value at a time. The
# drawing ones make the same random draws in the same order as the native
# routines, and the arithmetic rounds as the native code does, so that a
# native result and its transcription under one seed must be identical()
# and leave .Random.seed identical too. Plain R with no other dependency:
# bench/ and tools/fma/ source this file as well.

# Initialisation: every gene of every individual takes the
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

# Fitness in the package's fixed order of additions: for each gene,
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

# Parent selection as a repeated strict-minimum scan: every slot scans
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

# Crossover: each offspring row is the mean of two parent rows drawn with replacement:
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

# Mutation visits the cells row by row; every cell costs one uniform, and a mutated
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

# Replacement: offspring row i overwrites a row of the copy drawn with replacement; only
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
