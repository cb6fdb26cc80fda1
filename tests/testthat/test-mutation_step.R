test_that("a mutation step other than 0.1 scales the routine's steps and leaves other cells alone", {
  offspring <- matrix(c(-0, 0, NA, NaN, Inf, -Inf, 1e300, 3, -2, 5e-324, 7, 8),
                      nrow = 3)
  for (sd in list(2.5, 1e-3, c(1, 2, 3, 0.1))) {
    step <- sd / 0.1
    set.seed(6)
    plain <- mutation_cpp(offspring, 0.5)
    plain_seed <- .Random.seed
    set.seed(6)
    scaled <- mutate_offspring(offspring, 0.5, step)
    expect_identical(.Random.seed, plain_seed)
    moved <- !(plain == offspring) | is.na(plain != offspring)
    moved[is.na(offspring)] <- FALSE
    moved[is.infinite(offspring)] <- FALSE
    kept <- !moved
    expect_true(identical(scaled[kept], offspring[kept], num.eq = FALSE))
    scale <- rep(rep_len(step, ncol(offspring)), each = nrow(offspring))
    finite <- moved & is.finite(offspring) & abs(offspring) < 1e10
    expect_equal(scaled[finite] - offspring[finite],
                 (plain[finite] - offspring[finite]) * scale[finite])
  }
  # A step of exactly 0.1 is the routine itself.
  set.seed(6)
  expect_identical(mutate_offspring(offspring, 0.5, mutation_scale(0.1)),
                   { set.seed(6); mutation_cpp(offspring, 0.5) })
  expect_null(mutation_scale(c(0.1, 0.1)))

  # In a run the step moves genes in the data's units.
  scaled_data <- run_fixture * 1000
  set.seed(7)
  small <- velmo(scaled_data, 10, 30, mutation_sd = 0.1, elitism = 0,
                 progress = FALSE)
  set.seed(7)
  large <- velmo(scaled_data, 10, 30, mutation_sd = 100, elitism = 0,
                 progress = FALSE)
  expect_lt(large$best_fitness, small$best_fitness)
})
