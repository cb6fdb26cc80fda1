test_that("the history grows row by row, its room doubling, its rows as written", {
  run <- new.env()
  new_history(run, 0L)
  expect_identical(run$history_length, 0L)
  columns <- c("generation", "best", "mean", "median", "best_so_far", "step",
               "evaluations", "restart")
  expect_named(run$history, columns)
  rooms <- integer(0)
  for (g in 0:40) {
    append_history(run, g, best = -g, mean = g / 2, median = g / 3,
                   best_so_far = -g, step = if (g == 0) NA_real_ else 1 / g,
                   evaluations = 10 * (g + 1), restart = as.integer(g == 17))
    rooms[g + 1L] <- length(run$history$generation)
  }
  expect_identical(run$history_length, 41L)
  # At least 16 rows at first, then twice as many each time it is full.
  expect_identical(unique(rooms), c(16L, 32L, 64L))
  expect_identical(rooms[c(16, 17, 32, 33)], c(16L, 32L, 32L, 64L))
  # Every column keeps its type and every row what was written to it.
  n <- seq_len(run$history_length)
  h <- lapply(run$history, `[`, n)
  expect_identical(vapply(h, typeof, ""), c(
    generation = "integer", best = "double", mean = "double", median = "double",
    best_so_far = "double", step = "double", evaluations = "double",
    restart = "integer"))
  expect_identical(h$generation, 0:40)
  expect_identical(h$best, -(0:40) + 0)
  expect_identical(h$step, c(NA, 1 / (1:40)))
  expect_identical(h$evaluations, 10 * (1:41))
  expect_identical(which(h$restart == 1L), 18L)
  # The room past the last row is never read.
  expect_true(all(is.na(run$history$generation[-n])))
})

test_that("runs without a best_so_far column get it from their bests", {
  # As velmo() 0.1.0 wrote them: generations whose fitness was all NaN have
  # no best, and the best so far is not known before the first best.
  old <- data.frame(generation = 0:5, best = c(NA, 5, NA, 3, 4, 1))
  expect_identical(history_best_so_far(old), c(NA, 5, 5, 3, 3, 1))
  expect_identical(history_best_so_far(data.frame(best = c(NA_real_, NA))),
                   c(NA_real_, NA))
  # A column that is there is taken as it is.
  new <- data.frame(best = c(2, 1), best_so_far = c(7, 7))
  expect_identical(history_best_so_far(new), c(7, 7))
})

test_that("a run's history is the rows of its generations, in the objective's sign", {
  set.seed(2)
  fit <- velmo(fitness = function(x) -rowSums(x^2), maximise = TRUE,
               lower = -1, upper = 1, length = 2, population_size = 6,
               generations = 20, progress = FALSE)
  h <- fit$history
  # The data frame data.frame() makes of its columns, to the byte (the run's
  # checksum is of its serialisation).
  expect_identical(serialize(h, NULL), serialize(data.frame(as.list(h)), NULL))
  expect_identical(nrow(h), 21L)
  expect_identical(h$generation, 0:20)
  # Maximising: the best so far never falls, and is the largest best.
  expect_identical(h$best_so_far, cummax(h$best))
  expect_identical(h$best_so_far[21], fit$best_fitness)
  expect_true(all(h$best >= h$median & h$best >= h$mean))
  expect_true(all(diff(h$evaluations) > 0))
  expect_identical(h$evaluations[21], fit$evaluations)
})
