methods_reference <- matrix(
  c(2.1, 3.5, 1.0, 4.2, 5.9, 2.2, 3.3, 0.7, 6.1, 2.8,
    1.9, 4.4, 3.1, 0.2, 5.5, 2.6, 3.9, 1.4, 4.8, 0.9),
  nrow = 5, dimnames = list(paste0("gene", 1:5), paste0("s", 1:4))
)

methods_fit <- function(...) {
  set.seed(21)
  velmo(methods_reference, population_size = 8, num_parents = 3,
        progress = FALSE, ...)
}

test_that("print() shows the run, its best fitness and its gap in a few lines", {
  fit <- methods_fit(generations = 5)
  shown <- capture.output(value <- withVisible(print(fit)))
  expect_identical(value$value, fit)
  expect_false(value$visible)
  expect_length(shown, 3L)
  expect_match(shown[1], "^<velmo> 5 generations of 8 individuals over 5 genes$")
  expect_match(shown[2], sprintf(
    "^Best fitness %s \\(generation %d\\), [0-9]+\\.[0-9]{3}%% above the optimum$",
    format(fit$best_fitness, digits = 7), fit$best_generation))
  expect_match(shown[3], "^Elapsed [0-9.]+ m?s$")

  stopped <- methods_fit(generations = 50, patience = 1, mutation_rate = 0)
  expect_identical(stopped$stopped, "patience")
  expect_output(print(stopped), "generations? of 8 individuals over 5 genes \\(stopped early\\)")
})

test_that("summary() measures the gap to the exact optimum", {
  fit <- methods_fit(generations = 5)
  s <- summary(fit)
  expect_s3_class(s, "summary.velmo")
  optimum <- evaluate_fitness(methods_reference,
                              rbind(rowMeans(methods_reference)))
  expect_identical(s$optimum, optimum)
  expect_identical(s$gap, fit$best_fitness - optimum)
  expect_identical(s$relative_gap, (fit$best_fitness - optimum) / optimum)
  expect_identical(s$final_fitness, c(min = min(fit$fitness),
                                      median = median(fit$fitness),
                                      mean = mean(fit$fitness),
                                      max = max(fit$fitness)))
  expect_identical(s$per_generation, as.double(fit$elapsed) / 5)

  shown <- capture.output(value <- withVisible(print(s)))
  expect_false(value$visible)
  expected <- c(
    "^Velmo genetic algorithm$",
    "^velmo\\(reference_data = methods_reference",
    "^Reference data: +5 genes x 4 samples$",
    "^Population: +8 individuals, 3 parents, 8 offspring, 8 replaced$",
    "^Mutation rate: +0.2$",
    "^Generations: +5 of 5 \\(all generations run\\)$",
    "^Elapsed: .* per generation\\)$",
    sprintf("^Best fitness: +%s, found in generation %d$",
            format(fit$best_fitness, digits = 7), fit$best_generation),
    sprintf("^Exact optimum: +%s \\(the row means of the reference data\\)$",
            format(optimum, digits = 7)),
    sprintf("^Above optimum: +%s \\(%s%%\\)$",
            format(s$gap, digits = 7),
            formatC(100 * s$relative_gap, format = "f", digits = 3)),
    "^Fitness of the final population:$",
    "Min\\. +Median +Mean +Max\\."
  )
  for (pattern in expected) expect_match(shown, pattern, all = FALSE)
})

test_that("summary() copes with a run that stopped early, ran no generation or cannot miss", {
  stopped <- summary(methods_fit(generations = 50, patience = 2,
                                 mutation_rate = 0))
  expect_output(print(stopped),
                "Generations: +[0-9]+ of 50 \\(stopped early: no improvement for 2 generations\\)")

  none <- summary(methods_fit(generations = 0))
  expect_identical(none$per_generation, NA_real_)
  shown <- capture.output(print(none))
  expect_match(shown, "^Elapsed: +[0-9.]+ m?s$", all = FALSE)
  expect_match(shown, "^Generations: +0 of 0 ", all = FALSE)

  # Samples that all agree: the optimum is 0 and there is no relative gap.
  same <- matrix(c(1, 2, 3), nrow = 3, ncol = 4)
  set.seed(1)
  exact <- summary(velmo(same, 4, 2, num_parents = 2, progress = FALSE))
  expect_identical(exact$optimum, 0)
  expect_identical(exact$relative_gap, NA_real_)
  shown <- capture.output(print(exact))
  expect_match(shown, "^Above optimum: +[0-9.e+-]+$", all = FALSE)
  expect_output(print(velmo(same, 4, 2, num_parents = 2, progress = FALSE)),
                "above the optimum")
})

test_that("plot() draws the convergence on any device and returns the run invisibly", {
  pdf(NULL)
  on.exit(dev.off())
  # An exact run has a gap of 0, which a log axis cannot show.
  same <- matrix(c(1, 2, 3), nrow = 3, ncol = 4)
  set.seed(1)
  exact <- velmo(same, 4, 2, num_parents = 2, progress = FALSE)
  fits <- list(methods_fit(generations = 5), methods_fit(generations = 0), exact)
  for (fit in fits) {
    for (gap in c(FALSE, TRUE)) {
      value <- withVisible(plot(fit, gap = gap))
      expect_identical(value$value, fit)
      expect_false(value$visible)
    }
  }
  expect_silent(plot(methods_fit(generations = 5), log = "y",
                     main = "custom", col = c("red", "blue")))
})
