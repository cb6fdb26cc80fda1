test_that("initialisation draws one sample per gene per individual", {
  reference <- matrix(as.double(1:12), 3)
  set.seed(1)
  population <- .Call("_Velmo_initialize_population_cpp", reference, 5L)
  expect_identical(dim(population), c(5L, 3L))
  for (j in 1:3) expect_true(all(population[, j] %in% reference[j, ]))
})
