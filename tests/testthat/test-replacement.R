seeds <- c(1L, 42L, 2024L)

population <- matrix(as.double(1:12), 4, dimnames = list(paste0("r", 1:4), c("x", "y", "z")))
attr(population, "origin") <- "initialisation"
# More rows and columns than the population: the extras must not be read.
offspring <- matrix(-(1:30) / 4, 6)
offspring[2, 1] <- NA
offspring[3, 2] <- NaN

replacement_cases <- list(
  "one row"                   = list(population, offspring, 1L),
  "some rows"                 = list(population, offspring, 3L),
  "more rows than the population" = list(population, offspring, 6L),
  "none"                      = list(population, offspring, 0L),
  "negative"                  = list(population, offspring, -2L),
  "NA count"                  = list(population, offspring, NA_integer_),
  "one-row population"        = list(matrix(c(1, 2), 1), offspring, 5L),
  "exactly the offspring's shape" = list(population, offspring[1:4, 1:3], 4L),
  "no columns"                = list(matrix(numeric(0), 4, 0), matrix(numeric(0), 0, 0), 3L),
  "no rows and no columns"    = list(matrix(numeric(0), 0, 0), matrix(numeric(0), 0, 0), 2L),
  "no rows, nothing replaced" = list(matrix(numeric(0), 0, 3), matrix(numeric(0), 0, 0), 0L),
  "short offspring, nothing replaced" = list(population, matrix(numeric(0), 0, 1), 0L)
)

test_that("replacement matches the transcription, draws included", {
  for (name in names(replacement_cases)) {
    case <- replacement_cases[[name]]
    for (seed in seeds) {
      native <- with_seed_state(seed, call_routine("replacement", case))
      expected <- with_seed_state(seed, ref_replacement(case[[1]], case[[2]], case[[3]]))
      expect_identical(native, expected, label = sprintf("%s, seed %d", name, seed))
    }
  }
})

test_that("a repeated target keeps the later offspring row", {
  # With one population row every draw hits it, so the last row replaced wins.
  set.seed(4)
  result <- call_routine("replacement", list(matrix(c(1, 2), 1), offspring, 5L))
  expect_identical(result, offspring[5, 1:2, drop = FALSE])
})

test_that("the result is a new matrix with every attribute; the inputs are untouched", {
  # A new result's cells must stand out from whatever else the call
  # allocates, hence a large population; handing it back would add none.
  large <- matrix(as.double(seq_len(6e4)), 2e4, 3)
  for (num_replaced in c(-1L, 0L, 3L)) {
    before <- deep_copy(list(population, offspring))
    set.seed(8)
    result <- call_routine("replacement", list(population, offspring, num_replaced))
    expect_identical(attributes(result), attributes(population))
    expect_identical(list(population, offspring), before)
    added <- cells_added_by(call_routine("replacement", list(large, offspring, num_replaced)))
    expect_gt(added, length(large) / 2)
  }
})

test_that("offspring or population too small for the rows replaced is an error", {
  cases <- list(
    list(population, offspring[1:2, ], 3L,
         "`offspring` is 2 x 5 but replacing 3 rows of a population with 3 columns needs at least 3 x 3."),
    list(population, offspring[, 1:2], 1L,
         "`offspring` is 6 x 2 but replacing 1 rows of a population with 3 columns needs at least 1 x 3."),
    list(matrix(numeric(0), 0, 3), offspring, 2L,
         "`population` is 0 x 3: it has no rows for 2 offspring to replace.")
  )
  for (case in cases) {
    set.seed(12)
    before <- .Random.seed
    expect_native_error(call_routine("replacement", case[1:3]),
                        "std::invalid_argument", case[[4]])
    expect_identical(.Random.seed, before)
  }
})

test_that("a population too large to keep in cache is replaced alike", {
  # Several megabytes of result take a different store path (through a
  # buffer of one column, unless a column has more than 32768 rows); an odd
  # row count makes every other column start off a 16-byte boundary. With
  # more rows replaced than there are, many targets repeat and the last draw
  # must win in every column, also when offspring columns are longer.
  cases <- list(list(rows = 1025, genes = 520, k = 1500),
                list(rows = 40001, genes = 14, k = 50000))
  for (case in cases) {
    big <- matrix(seq_len(case$rows * case$genes) / 7, case$rows)
    incoming <- matrix(-seq_len(case$k * (case$genes + 1)) / 3, case$k)
    set.seed(37)
    result <- call_routine("replacement", list(big, incoming, as.integer(case$k)))
    after <- .Random.seed
    set.seed(37)
    target <- floor(runif(case$k) * case$rows) + 1
    last <- !duplicated(target, fromLast = TRUE)
    expected <- big
    expected[target[last], ] <- incoming[last, seq_len(case$genes)]
    label <- sprintf("%d x %d, %d replaced", case$rows, case$genes, case$k)
    expect_identical(result, expected, label = label)
    expect_identical(after, .Random.seed, label = label)
  }
})
