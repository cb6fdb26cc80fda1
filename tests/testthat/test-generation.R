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

test_that("elitism writes the best rows over the worst, drawing nothing", {
  # One generation by hand: the elites are the best rows of generation 0,
  # written over the worst rows of generation 1 after it was scored.
  marked <- function(population) {
    f <- squared_error(population)
    f[2] <- NA
    f
  }
  for (elitism in c(1L, 3L)) {
    set.seed(8)
    start <- velmo(run_fixture, 8, 0, fitness = marked, progress = FALSE)
    set.seed(8)
    fit <- velmo(run_fixture, 8, 1, num_parents = 3, fitness = marked,
                 mutation_sd = 0.1, elitism = elitism, progress = FALSE)
    fit_seed <- .Random.seed

    set.seed(8)
    population <- initialize_population(run_fixture, 8)
    colnames(population) <- rownames(run_fixture)
    fitness <- marked(population)
    expect_identical(population, start$population)
    elites <- order(fitness)[seq_len(elitism)]
    parents <- selection(population, fitness, 3)
    offspring <- mutation(crossover(parents, 8), 0.2)
    next_population <- replacement(population, offspring, 8)
    next_fitness <- marked(next_population)
    # Which rows are the worst is worst_rows()'s, checked on its own below.
    worst <- worst_rows(next_fitness, elitism)
    expect_identical(worst[1], 2L)
    next_population[worst, ] <- population[elites, ]
    next_fitness[worst] <- fitness[elites]

    expect_identical(fit$population, next_population)
    expect_identical(fit$fitness, next_fitness)
    expect_identical(fit_seed, .Random.seed)
  }

  # The best of every generation survives into the next.
  set.seed(9)
  fit <- velmo(run_fixture, 10, 30, mutation_rate = 1, elitism = 1,
               progress = FALSE)
  expect_identical(fit$history$best, fit$history$best_so_far)
})

test_that("elite and worst rows follow the order they are defined by, for any count", {
  # Worked out by hand. Elites: rows below Inf, the best first, ties to the
  # lower row (-0 and 0 tie). Worst: NA and NaN first, then the largest
  # values, ties to the later row.
  cases <- list(
    list(f = c(3, 1, 2), n = 0L, elites = integer(0), worst = integer(0)),
    list(f = c(3, 1, 2), n = 1L, elites = 2L, worst = 1L),
    list(f = c(3, 1, 2), n = 3L, elites = c(2L, 3L, 1L), worst = c(1L, 3L, 2L)),
    list(f = 4, n = 1L, elites = 1L, worst = 1L),
    list(f = c(5, 2, 5, 2), n = 4L, elites = c(2L, 4L, 1L, 3L), worst = c(3L, 1L, 4L, 2L)),
    list(f = c(0, -0, 1, -0), n = 4L, elites = c(1L, 2L, 4L, 3L), worst = c(3L, 4L, 2L, 1L)),
    list(f = c(NaN, 1, NA, Inf, -Inf), n = 5L, elites = c(5L, 2L),
         worst = c(3L, 1L, 4L, 2L, 5L)),
    list(f = c(NaN, 1, NA, Inf, -Inf), n = 1L, elites = 5L, worst = 3L),
    list(f = c(NA, NA, NA, 1), n = 2L, elites = 4L, worst = c(3L, 2L)),
    list(f = c(NA, NaN), n = 2L, elites = integer(0), worst = c(2L, 1L)),
    list(f = c(Inf, Inf, 7), n = 3L, elites = 3L, worst = c(2L, 1L, 3L))
  )
  # Twenty rows, for counts on both sides of `few_rows`: the missing rows 2,
  # 5, 7, 10, ..., 20, the rows of Inf 4, 9, 14, 19, of 2 1, 6, 11, 16, of 1
  # 3, 8, 13, 18.
  long <- rep(c(2, NA, 1, Inf, NaN), 4)
  long_elites <- c(3L, 8L, 13L, 18L, 1L, 6L, 11L, 16L)
  long_worst <- c(20L, 17L, 15L, 12L, 10L, 7L, 5L, 2L, 19L, 14L, 9L, 4L,
                  16L, 11L, 6L, 1L, 18L, 13L, 8L, 3L)
  expect_gt(length(long), few_rows)
  for (n in c(1L, 8L, few_rows, few_rows + 1L, 20L)) {
    cases[[length(cases) + 1L]] <- list(
      f = long, n = n, elites = long_elites[seq_len(min(n, 8L))],
      worst = long_worst[seq_len(n)]
    )
  }
  for (case in cases) {
    label <- sprintf("f = c(%s), n = %d", paste(case$f, collapse = ", "), case$n)
    expect_identical(elite_rows(case$f, case$n), case$elites, label = label)
    expect_identical(worst_rows(case$f, case$n), case$worst, label = label)
  }

  # On random fitness, the same definitions pairwise: every chosen row comes
  # before the next chosen one and before every row left out (`before[a, b]`:
  # row a comes before row b).
  worse <- function(f) {
    missing <- is.na(f)
    outer(seq_along(f), seq_along(f), function(a, b) {
      ifelse(missing[a] | missing[b],
             ifelse(missing[a] == missing[b], a > b, missing[a]),
             f[a] > f[b] | (f[a] == f[b] & a > b))
    })
  }
  better <- function(f) {
    outer(seq_along(f), seq_along(f), function(a, b) {
      f[a] < f[b] | (f[a] == f[b] & a < b)
    })
  }
  ranked <- function(rows, others, before) {
    all(vapply(seq_along(rows), function(i) {
      all(before[rows[i], c(rows[-seq_len(i)], others)])
    }, logical(1)))
  }
  set.seed(3)
  special <- c(NA, NaN, Inf, -Inf, 0, -0)
  for (size in c(1L, 2L, 7L, 40L)) {
    for (trial in 1:25) {
      f <- sample(c(special, round(stats::rnorm(5), 1)), size, replace = TRUE)
      comparable <- which(f < Inf)
      for (n in unique(c(1L, size %/% 2L, size))) {
        label <- sprintf("f = c(%s), n = %d", paste(f, collapse = ", "), n)
        elites <- elite_rows(f, n)
        expect_true(length(elites) == min(n, length(comparable)) &&
                      all(elites %in% comparable) &&
                      ranked(elites, setdiff(comparable, elites), better(f)),
                    label = paste("elites of", label))
        worst <- worst_rows(f, n)
        expect_true(length(worst) == n &&
                      ranked(worst, setdiff(seq_len(size), worst), worse(f)),
                    label = paste("worst of", label))
      }
      expect_identical(fitness_median(f), stats::median(f))
      # commit() hands it the fitness sorted, NA and NaN dropped.
      sorted <- sort_fitness(f)
      if (length(sorted) == size) expect_identical(fitness_median(sorted), stats::median(f))
    }
  }
  expect_identical(fitness_median(double(0)), stats::median(double(0)))
})

test_that("the fitness sorted once serves the median and the next parents", {
  # Both sides of the size where the sort changes method: the same values.
  set.seed(4)
  special <- c(NA, NaN, Inf, -Inf, 0, -0)
  for (n in c(2048L, 2049L)) {
    f <- c(sample(special, 40L, replace = TRUE), round(stats::rnorm(n - 40L), 2))
    expect_identical(sort_fitness(f), sort.int(f, method = "radix"), label = n)
  }
  # What commit() keeps is the sort of the fitness it records, elites
  # written in, through restarts (populations of other sizes: a rounded
  # objective settles soon) and NaN.
  f <- function(p) {
    value <- round(rowSums(p * p), 1)
    value[p[, 1L] > 4] <- NaN
    value
  }
  set.seed(5)
  fit <- velmo(fitness = f, lower = rep(-5, 3), upper = rep(5, 3), population_size = 20L,
               generations = 1L, progress = FALSE)
  settings <- fit$settings
  settings$generations <- Inf
  run <- new_run(NULL, NULL, settings, NULL, NULL, NULL, 0)
  evaluator <- fitness_evaluator(NULL, NULL, f)
  start_run(run, NULL, evaluator)
  sizes <- integer(0)
  for (g in 1:150) {
    next_generation(run, evaluator)
    sizes <- union(sizes, length(run$state$fitness))
    expect_identical(run$state$sorted_fitness, sort.int(run$state$fitness, method = "radix"))
  }
  expect_gt(length(sizes), 1L)
})

test_that("a user fitness is handed the replaced rows as the population holds them, named", {
  seen <- list()
  recorder <- function(population) {
    seen[[length(seen) + 1L]] <<- population
    squared_error(population)
  }
  populations <- list()
  keep <- function(state) {
    populations[[length(populations) + 1L]] <<- state$population
    TRUE
  }
  set.seed(8)
  velmo(run_fixture, 12, 4, fitness = recorder, elitism = 0, num_replaced = 7,
        monitor = keep, progress = FALSE)
  expect_length(seen, 5L)
  for (g in 2:5) {
    scored <- seen[[g]]
    population <- populations[[g]]
    # Each scored row is a row of the population it went into, in the
    # population's order, and they are the rows replacement wrote.
    rows <- match(asplit(scored, 1), asplit(population, 1))
    expect_false(anyNA(rows))
    expect_false(is.unsorted(rows, strictly = TRUE))
    expect_identical(scored, population[rows, , drop = FALSE])
    expect_identical(colnames(scored), rownames(run_fixture))
    expect_lt(nrow(scored), 12L)
  }
})
