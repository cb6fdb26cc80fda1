# Row i of this population is (i, 100 + i, ...), so a result names its rows.
numbered_population <- function(size, genes) {
  matrix(as.double(outer(seq_len(size), 100 * (seq_len(genes) - 1), "+")), size, genes)
}

# Runs the native selection and checks it against the transcription, that it
# leaves its inputs and the generator's state alone, and returns it.
expect_selection_matches <- function(population, fitness, num_parents, label = "") {
  pop_before <- population + 0
  fit_before <- fitness + 0
  if (!exists(".Random.seed", globalenv())) set.seed(1)
  seed_before <- get(".Random.seed", globalenv())
  result <- call_routine("selection", list(population, fitness, num_parents))
  expect_identical(get(".Random.seed", globalenv()), seed_before, label = label)
  expect_identical(result, ref_selection(population, fitness, num_parents), label = label)
  expect_identical(attributes(result), list(dim = c(num_parents, ncol(population))),
                   label = label)
  expect_identical(population, pop_before, label = label)
  expect_identical(fitness, fit_before, label = label)
  invisible(result)
}

test_that("the best rows come first, ties to the lower row", {
  cases <- list(
    list(fitness = c(2, 1, 1, 3), k = 3L, rows = c(2, 3, 1)),
    list(fitness = c(NaN, 5, 4), k = 2L, rows = c(3, 2)),
    list(fitness = c(7, -Inf, 1), k = 1L, rows = 2),
    list(fitness = c(0, -0, 0, -1), k = 4L, rows = c(4, 1, 2, 3)),
    list(fitness = c(NA, Inf, -Inf, 3, -Inf, NaN), k = 3L, rows = c(3, 5, 4)),
    list(fitness = c(5, 5, 5), k = 3L, rows = 1:3),
    list(fitness = 1, k = 1L, rows = 1)
  )
  for (case in cases) {
    population <- numbered_population(length(case$fitness), 3)
    result <- expect_selection_matches(population, case$fitness, case$k,
                                       label = toString(case$fitness))
    expect_identical(result, population[case$rows, , drop = FALSE],
                     label = toString(case$fitness))
  }
})

test_that("random fitness with ties, missing and infinite values matches the scan", {
  # The pool makes ties likely and mixes in every value that must not be
  # chosen (NA, NaN, +Inf) and -Inf, which must be chosen first.
  pool <- c(NA, NaN, Inf, -Inf, 0, -0, 1, 1.5, -2, 1e300, -1e-300)
  set.seed(31)
  for (size in c(1, 2, 10, 57, 200)) {
    for (genes in c(0, 1, 3)) {
      fitness <- c(sample(pool, size, replace = TRUE), rnorm(size))[sample(2 * size, size)]
      eligible <- sum(fitness < Inf, na.rm = TRUE)
      for (k in unique(c(1, eligible %/% 2, eligible))) {
        if (k == 0 || k > eligible) next
        expect_selection_matches(numbered_population(size, genes), fitness, as.integer(k),
                                 label = sprintf("N=%d G=%d k=%d", size, genes, k))
      }
    }
  }
})

test_that("many rows and parents too large to keep in cache are chosen alike", {
  # Several megabytes of parents take a path through a buffer of one column
  # and cache-bypassing stores, unless a column has more than 32768 rows;
  # with eight genes or more the rows are gathered in population order, not
  # rank order. An odd number of parents puts every other column off a
  # 16-byte boundary. Past 65536 rows the choice and the sort are split
  # around pivots before the library finishes them, here with many ties.
  cases <- list(list(size = 3001, genes = 700, k = 1001),
                list(size = 70001, genes = 14, k = 40000),
                list(size = 150000, genes = 2, k = 100001))
  set.seed(41)
  for (case in cases) {
    population <- matrix(rnorm(case$size * case$genes), case$size)
    fitness <- round(runif(case$size), 3)
    fitness[sample(case$size, 50)] <- c(NA, NaN, Inf, -Inf, 0)
    result <- call_routine("selection", list(population, fitness, as.integer(case$k)))
    best <- order(fitness, seq_len(case$size), na.last = NA)
    best <- best[fitness[best] < Inf][seq_len(case$k)]
    expect_identical(result, population[best, , drop = FALSE],
                     label = sprintf("N=%d G=%d k=%d", case$size, case$genes, case$k))
  }
})

test_that("fitness entries past the population's rows are ignored", {
  population <- numbered_population(4, 2)
  fitness <- c(3, 1, 2, 4)
  longer <- c(fitness, -Inf, 0, NA)
  expect_identical(call_routine("selection", list(population, longer, 4L)),
                   call_routine("selection", list(population, fitness, 4L)))
  expect_identical(call_routine("selection", list(population, longer, 2L)), population[c(2, 3), ])
})

test_that("row and column names are dropped", {
  population <- numbered_population(3, 2)
  dimnames(population) <- list(c("a", "b", "c"), c("x", "y"))
  expect_selection_matches(population, c(3, 1, 2), 2L)
})

test_that("empty shapes give a matrix of num_parents rows and G columns", {
  cases <- list(
    list(what = "no parents", population = numbered_population(4, 3), fitness = c(1, 2, 3, 4), k = 0L),
    list(what = "no parents, no fitness", population = numbered_population(4, 3), fitness = numeric(0), k = 0L),
    list(what = "no rows", population = matrix(0, 0, 3), fitness = numeric(0), k = 0L),
    list(what = "no rows, no columns", population = matrix(0, 0, 0), fitness = numeric(0), k = 0L),
    list(what = "rows without columns", population = matrix(0, 5, 0), fitness = c(2, NaN, 1, 0, Inf), k = 3L),
    list(what = "every row eligible, no columns", population = matrix(0, 3, 0), fitness = c(2, 1, 0), k = 3L)
  )
  for (case in cases) {
    expect_no_warning(
      result <- call_routine("selection", list(case$population, case$fitness, case$k))
    )
    expect_identical(result, matrix(0, case$k, ncol(case$population)), label = case$what)
  }
})

test_that("broken contracts stop with an error naming the counts", {
  cases <- list(
    list(population = numbered_population(3, 2), fitness = c(1, 2), k = 1L,
         message = "`fitness` has 2 values but `population` has 3 rows: each row needs a fitness value."),
    list(population = numbered_population(3, 0), fitness = numeric(0), k = 3L,
         message = "`fitness` has 0 values but `population` has 3 rows: each row needs a fitness value."),
    list(population = numbered_population(3, 2), fitness = c(1, NaN, Inf), k = 2L,
         message = "`num_parents` is 2 but only 1 of the 3 rows of `population` have a fitness below +Inf."),
    list(population = numbered_population(3, 2), fitness = c(1, 2, 3), k = 4L,
         message = "`num_parents` is 4 but only 3 of the 3 rows of `population` have a fitness below +Inf."),
    list(population = matrix(0, 0, 2), fitness = numeric(0), k = 1L,
         message = "`num_parents` is 1 but only 0 of the 0 rows of `population` have a fitness below +Inf."),
    list(population = numbered_population(2, 0), fitness = c(NA, NA), k = 1L,
         message = "`num_parents` is 1 but only 0 of the 2 rows of `population` have a fitness below +Inf.")
  )
  for (case in cases) {
    expect_no_warning(
      expect_native_error(call_routine("selection", list(case$population, case$fitness, case$k)),
                          "std::invalid_argument", case$message)
    )
  }
})

test_that("a negative num_parents is refused by R's allocation", {
  expect_error(call_routine("selection", list(numbered_population(3, 2), c(1, 2, 3), -1L)),
               "negative length vectors are not allowed", class = "simpleError")
  expect_error(call_routine("selection", list(numbered_population(3, 0), c(1, 2, 3), -1L)),
               "the dims contain negative values", class = "simpleError")
})
