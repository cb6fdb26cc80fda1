# Runs the native fitness and checks it against the transcription, that it
# leaves its inputs and the generator's state alone and that its result is a
# plain double vector (identical() also compares attributes).
expect_fitness_matches <- function(reference_data, population, label = "") {
  ref_before <- reference_data + 0
  pop_before <- population + 0
  if (!exists(".Random.seed", globalenv())) set.seed(1)
  seed_before <- get(".Random.seed", globalenv())
  result <- call_routine("evaluate_fitness", list(reference_data, population))
  expect_identical(get(".Random.seed", globalenv()), seed_before, label = label)
  expect_identical(result, ref_evaluate_fitness(reference_data, population),
                   label = label)
  expect_null(attributes(result))
  expect_identical(reference_data, ref_before, label = label)
  expect_identical(population, pop_before, label = label)
  invisible(result)
}

test_that("the worked example scores (10, 20)", {
  reference <- rbind(c(1, 3), c(0, 4))
  population <- rbind(c(2, 2), c(1, 0))
  expect_identical(call_routine("evaluate_fitness", list(reference, population)), c(10, 20))
})

test_that("random shapes around the group widths match", {
  # Individuals go side by side in vectors of two, four or eight lanes,
  # grouped four vectors at a time, with up to seven in the last group and
  # the population's last vector possibly part padding. These sizes put a
  # boundary on every side of those, and every population has columns past
  # the genes.
  cases <- expand.grid(size = c(1, 3, 6, 127, 128, 129, 260, 300),
                       samples = c(1, 3, 4, 9))
  cases$genes <- rep(c(1, 2, 5), length.out = nrow(cases))
  set.seed(2024)
  for (r in seq_len(nrow(cases))) {
    with(cases[r, ], {
      reference <- spread_matrix(genes, samples)
      population <- spread_matrix(size, genes + 2)
      expect_fitness_matches(reference, population,
                             label = sprintf("P=%d G=%d S=%d", size, genes, samples))
    })
  }
})

test_that("shapes around the blocks of individuals and tiles of the reference match", {
  # 512 individuals make a block. A block of eight vectors or more copies
  # tiles of the reference data: up to 256 samples every sample of up to
  # 2048 / samples genes (at most 256), past that 32 genes by 64 samples,
  # the partial sums carried from tile to tile; with 8 samples or fewer it
  # reads tiles of 2048 / samples genes in place. A smaller block reads
  # tiles of up to 512 genes in place, 16 samples at a time (a single gene
  # 2048); one or two vectors take four or two genes at a time. `exact` gives the
  # population no columns past the genes, so a ragged last group meets the
  # end of its storage.
  cases <- data.frame(
    size = c(513, 1030, 57, 56, 9, 16, 24, 40, 70, 3, 33, 130, 130, 17, 61, 13, 7, 130, 70),
    genes = c(3, 2, 33, 65, 514, 31, 5, 65, 31, 1, 1, 2, 1, 3, 257, 33, 2, 300, 600),
    samples = c(5, 65, 62, 1, 17, 33, 130, 257, 2, 2049, 4100, 129, 2049, 65, 8, 16, 3, 8, 4),
    exact = c(FALSE, TRUE, FALSE, TRUE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE,
              TRUE, FALSE, FALSE, TRUE, FALSE, TRUE, TRUE, TRUE, FALSE)
  )
  set.seed(2025)
  for (r in seq_len(nrow(cases))) {
    with(cases[r, ], {
      reference <- spread_matrix(genes, samples)
      population <- spread_matrix(size, genes + !exact)
      expect_fitness_matches(reference, population,
                             label = sprintf("P=%d G=%d S=%d", size, genes, samples))
    })
  }
})

test_that("columns of the population past the genes take no part", {
  set.seed(7)
  reference <- spread_matrix(3, 5)
  population <- spread_matrix(130, 3)
  wide <- cbind(population, NA, NaN, Inf, spread_matrix(130, 1))
  expect_identical(call_routine("evaluate_fitness", list(reference, wide)),
                   call_routine("evaluate_fitness", list(reference, population)))
})

test_that("missing and infinite values follow IEEE arithmetic, row by row", {
  # Which of NA and NaN survives a sum that meets both is not fixed by R's
  # arithmetic either, so no individual here meets both.
  set.seed(11)
  reference <- spread_matrix(4, 6)
  reference[2, 3] <- -0
  reference[3, ] <- 0
  population <- spread_matrix(140, 5)
  population[3, 2] <- NA
  population[5, 4] <- NaN
  population[130, 1] <- Inf
  population[131, 3] <- -Inf
  population[132, ] <- -0
  population[133, 5] <- NA # past the genes: ignored
  population[134, ] <- population[1, ] # a tie
  result <- expect_fitness_matches(reference, population)
  expect_identical(is.na(result), seq_len(140) %in% c(3, 5))
  expect_identical(is.nan(result), seq_len(140) == 5)
  expect_identical(result[c(130, 131)], c(Inf, Inf))
  expect_identical(result[134], result[1])

  cases <- list(
    list(what = "NA in the reference", value = NA_real_, expect = is.na),
    list(what = "NaN in the reference", value = NaN, expect = is.nan)
  )
  finite_population <- spread_matrix(129, 4)
  for (case in cases) {
    spoiled <- reference
    spoiled[4, 6] <- case$value
    result <- expect_fitness_matches(spoiled, finite_population, label = case$what)
    expect_true(all(case$expect(result)), label = case$what)
  }

  # An infinite difference squares to +Inf; the same infinity on both sides
  # gives Inf - Inf = NaN.
  infinite <- rbind(c(Inf, 1), c(2, -Inf))
  population <- rbind(c(0, 0), c(Inf, 0), c(0, -Inf), c(-Inf, Inf))
  result <- expect_fitness_matches(infinite, population)
  expect_identical(result, c(Inf, NaN, NaN, Inf))
})

test_that("inputs that a fused multiply-add would round differently match", {
  for (case in fma_sensitive_cases()) {
    result <- expect_fitness_matches(case$reference, case$population)
    if (!is.null(case$rounded)) expect_identical(result, case$rounded)
  }
})

test_that("empty shapes give a zero for every individual without reading", {
  cases <- list(
    list(what = "no individuals", reference = matrix(1, 3, 2), population = matrix(0, 0, 3)),
    list(what = "no individuals, no columns", reference = matrix(1, 3, 2), population = matrix(0, 0, 0)),
    list(what = "no genes", reference = matrix(0, 0, 4), population = matrix(NA_real_, 5, 2)),
    list(what = "no samples", reference = matrix(0, 3, 0), population = matrix(NA_real_, 5, 3)),
    list(what = "no samples, no columns", reference = matrix(0, 3, 0), population = matrix(0, 5, 0)),
    list(what = "nothing", reference = matrix(0, 0, 0), population = matrix(0, 0, 0))
  )
  for (case in cases) {
    expect_no_warning(
      result <- call_routine("evaluate_fitness", list(case$reference, case$population))
    )
    expect_identical(result, rep(0, nrow(case$population)), label = case$what)
  }
})

test_that("a population with fewer columns than genes is refused", {
  cases <- list(
    list(reference = matrix(1, 3, 2), population = matrix(0, 4, 2), columns = 2, genes = 3),
    list(reference = matrix(1, 1, 5), population = matrix(0, 1, 0), columns = 0, genes = 1),
    list(reference = matrix(1, 200, 1), population = matrix(0, 129, 199), columns = 199, genes = 200)
  )
  for (case in cases) {
    message <- sprintf(paste0("`population` has %d columns but `reference_data` has %d rows (genes): ",
                              "each individual needs one value per gene."),
                       case$columns, case$genes)
    expect_no_warning(
      expect_native_error(call_routine("evaluate_fitness", list(case$reference, case$population)),
                          "std::invalid_argument", message)
    )
  }
})
