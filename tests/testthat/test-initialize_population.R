# A quiet NaN whose payload is neither R's NA nor the default NaN.
odd_nan <- readBin(as.raw(c(0x7f, 0xf8, 0, 0, 0, 0, 0, 0x07)), "double",
                   endian = "big")

# Several seeds under the default generator and one under each of two others:
# every built-in kind must be followed draw for draw.
init_seeds <- list(
  list(kind = "Mersenne-Twister", seed = 1),
  list(kind = "Mersenne-Twister", seed = 42),
  list(kind = "Mersenne-Twister", seed = 20240),
  list(kind = "Wichmann-Hill", seed = 7),
  list(kind = "L'Ecuyer-CMRG", seed = 99)
)

init_cases <- list(
  "3 genes x 4 samples, 2 individuals" = list(
    reference = matrix(c(0.5, -1.25, 3, 7, 2.5, 6, 11, 13.75, 4, 1e-300, -2, 8), 3, 4),
    size = 2L),
  "more individuals than samples" = list(
    reference = matrix(c(1.5, 2.5, 3.5, 4.5, 5.5, 6.5), 2, 3), size = 9L),
  "one sample" = list(
    reference = matrix(c(0.25, -4, 9, 16), 4, 1), size = 3L),
  "one gene, one sample" = list(reference = matrix(2.5), size = 4L),
  "one gene, many samples" = list(
    reference = matrix(c(9, 8, 7, 6, 5, 4, 3), 1, 7), size = 6L),
  "no genes" = list(reference = matrix(numeric(0), 0, 4), size = 5L),
  "no genes, no samples" = list(reference = matrix(numeric(0), 0, 0), size = 5L),
  "no individuals" = list(
    reference = matrix(as.double(1:12), 3, 4), size = 0L),
  "no individuals, no samples" = list(
    reference = matrix(numeric(0), 3, 0), size = 0L),
  "NA, NaN, infinities, -0 and an odd NaN" = list(
    reference = matrix(c(NA, NaN, Inf, -Inf, -0, odd_nan, 1, 2), 2, 4), size = 7L),
  "the same special values in a single sample" = list(
    reference = matrix(c(NA, NaN, Inf, -Inf, -0, odd_nan), 6, 1), size = 3L),
  "integer input with NA" = list(
    reference = matrix(c(1L, NA, 3L, -4L, 5L, .Machine$integer.max), 2, 3),
    size = 4L),
  "logical input with NA" = list(
    reference = matrix(c(TRUE, NA, FALSE, TRUE, FALSE, NA), 3, 2), size = 5L),
  "input with dimnames" = list(
    reference = matrix(c(1.5, 2.5, 3.5, 4.5, 5.5, 6.5), 2, 3,
                       dimnames = list(c("g1", "g2"), c("s1", "s2", "s3"))),
    size = 3L)
)

test_that("five individuals from a 3 x 4 reference, draw for draw", {
  reference <- matrix(as.double(1:12) / 4, 3, 4)
  set.seed(7)
  population <- call_routine("initialize_population", list(reference, 5L))
  after <- .Random.seed

  # Independent of the helper: cell (i, j) uses draw (i - 1) * 3 + j.
  set.seed(7)
  u <- runif(15)
  k <- floor(matrix(u, 5, 3, byrow = TRUE) * 4) + 1
  expected <- matrix(reference[cbind(rep(1:3, each = 5), as.vector(k))], 5, 3)

  expect_identical(population, expected)
  expect_identical(after, .Random.seed)
  set.seed(7)
  expect_identical(population, ref_initialize_population(reference, 5L))
})

test_that("initialisation matches the transcription value, bit and seed", {
  for (name in names(init_cases)) {
    case <- init_cases[[name]]
    snapshot <- deep_copy(case$reference)
    for (s in init_seeds) {
      label <- sprintf("%s [%s, seed %s]", name, s$kind, s$seed)
      native <- with_kind_seed_state(s$kind, s$seed, call_routine(
        "initialize_population", list(case$reference, case$size)
      ))
      expected <- with_kind_seed_state(s$kind, s$seed,
                                       ref_initialize_population(case$reference, case$size))
      expect_identical(native$value, expected$value, label = label)
      # identical() alone treats -0 as 0 and any two NaNs as equal.
      expect_true(identical(native$value, expected$value, num.eq = FALSE),
                  label = label)
      expect_identical(native$seed, expected$seed, label = label)
      expect_identical(attributes(native$value),
                       list(dim = c(case$size, nrow(case$reference))),
                       label = label)
      expect_true(identical(case$reference, snapshot, num.eq = FALSE),
                  label = paste(label, "input unchanged"))
    }
  }
})

test_that("a single sample is copied into every individual with its bits", {
  column <- c(NA, NaN, Inf, -Inf, -0, odd_nan)
  set.seed(3)
  population <- call_routine("initialize_population", list(matrix(column, 6, 1), 4L))
  expect_true(identical(population, matrix(column, 4, 6, byrow = TRUE),
                        num.eq = FALSE))
  expect_identical(1 / population[, 5], rep(-Inf, 4))
  expect_true(all(is.na(population[, 1]) & !is.nan(population[, 1])))
})

test_that("rows without samples are refused before any draw", {
  cases <- list(
    list(reference = matrix(numeric(0), 3, 0), size = 5L, shape = "3 x 0"),
    list(reference = matrix(numeric(0), 1, 0), size = 1L, shape = "1 x 0"),
    list(reference = matrix(integer(0), 2, 0), size = 2L, shape = "2 x 0")
  )
  for (case in cases) {
    set.seed(11)
    before <- .Random.seed
    expect_native_error(call_routine("initialize_population", list(case$reference, case$size)),
                        "std::invalid_argument",
                        paste0("^`reference_data` is ", case$shape, "\\b"),
                        fixed = FALSE)
    expect_identical(.Random.seed, before)
  }
})

test_that("a negative population size gets R's own error and no draw", {
  cases <- list(
    list(reference = matrix(as.double(1:12), 3, 4), size = -1L,
         message = "negative length vectors are not allowed"),
    list(reference = matrix(as.double(1:12), 3, 4), size = -.Machine$integer.max,
         message = "negative length vectors are not allowed"),
    list(reference = matrix(as.double(1:12), 3, 4), size = -1.5,
         message = "negative length vectors are not allowed"),
    list(reference = matrix(numeric(0), 3, 0), size = -2L,
         message = "negative length vectors are not allowed"),
    list(reference = matrix(as.double(1:12), 3, 4), size = NA_integer_,
         message = "negative length vectors are not allowed"),
    list(reference = matrix(numeric(0), 0, 4), size = -1L,
         message = "the dims contain negative values"),
    list(reference = matrix(numeric(0), 0, 0), size = -3L,
         message = "the dims contain negative values"),
    list(reference = matrix(numeric(0), 0, 4), size = NA_integer_,
         message = "the dims contain missing values")
  )
  follow_up <- matrix(c(0.5, 1.5, 2.5, 3.5, 4.5, 5.5), 2, 3)
  for (case in cases) {
    label <- sprintf("%d x %d, size %s", nrow(case$reference),
                     ncol(case$reference), case$size)
    set.seed(5)
    before <- .Random.seed
    condition <- tryCatch(call_routine("initialize_population", list(case$reference, case$size)),
                          error = function(e) e)
    expect_s3_class(condition, "simpleError")
    expect_false(inherits(condition, "C++Error"), label = label)
    expect_identical(conditionMessage(condition), case$message, label = label)
    expect_identical(.Random.seed, before, label = label)

    # The generator's state is still saved back, and later calls follow it.
    expect_true(seed_saved_by(
      call_routine("initialize_population", list(case$reference, case$size))
    ), label = label)
    native <- with_seed_state(8, call_routine("initialize_population", list(follow_up, 4L)))
    expected <- with_seed_state(8, ref_initialize_population(follow_up, 4L))
    expect_identical(native, expected, label = label)
  }
})
