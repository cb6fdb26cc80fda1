# Generations chained through the six registered routines, called by name as
# R code outside the package would, against the same chain of plain-R
# transcriptions. Every stage is compared, so a mismatch names the first
# operator that went wrong, and the generator's state has to carry over
# from one routine to the next exactly as R's own draws would.

native_generation <- function(reference, population, num_parents, rate) {
  fitness <- call_routine("evaluate_fitness", list(reference, population))
  parents <- call_routine("selection", list(population, fitness, num_parents))
  offspring <- call_routine("crossover", list(parents, nrow(population) %/% 2L))
  mutated <- call_routine("mutation", list(offspring, rate))
  nxt <- call_routine("replacement", list(population, mutated, nrow(mutated)))
  list(fitness = fitness, parents = parents, offspring = offspring,
       mutated = mutated, population = nxt)
}

ref_generation <- function(reference, population, num_parents, rate) {
  fitness <- ref_evaluate_fitness(reference, population)
  parents <- ref_selection(population, fitness, num_parents)
  offspring <- ref_crossover(parents, nrow(population) %/% 2L)
  mutated <- ref_mutation(offspring, rate)
  nxt <- ref_replacement(population, mutated, nrow(mutated))
  list(fitness = fitness, parents = parents, offspring = offspring,
       mutated = mutated, population = nxt)
}

run_generations <- function(initialize, generation, reference, size, generations,
                            num_parents, rate) {
  population <- initialize(reference, size)
  stages <- list(initial = population)
  for (g in seq_len(generations)) {
    step <- generation(reference, population, num_parents, rate)
    stages[[sprintf("generation %d", g)]] <- step
    population <- step$population
  }
  stages
}

test_that("generations chained through the routines match the transcriptions", {
  # 5 genes x 8 samples; an initial population drawn from it repeats values,
  # so fitness ties reach selection.
  reference <- matrix(round(sin(1:40) * 3, 1), 5)
  native_initialize <- function(reference, size) {
    call_routine("initialize_population", list(reference, size))
  }
  for (seed in c(1L, 42L, 2024L)) {
    native <- with_seed_state(seed, run_generations(
      native_initialize, native_generation, reference, 12L, 3L, 4L, 0.2))
    expected <- with_seed_state(seed, run_generations(
      ref_initialize_population, ref_generation, reference, 12L, 3L, 4L, 0.2))
    expect_identical(native, expected, label = sprintf("seed %d", seed))
  }
})
