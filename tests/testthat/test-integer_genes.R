test_that("`integer` takes names, positions or flags of genes", {
  names <- c("a", "b", "c")
  cases <- list(
    list(NULL, integer()), list(c("c", "a"), c(1L, 3L)), list(2, 2L),
    list(c(3L, 1L, 3L), c(1L, 3L)), list(c(TRUE, FALSE, TRUE), c(1L, 3L))
  )
  for (case in cases) {
    expect_identical(Velmo:::integer_positions(case[[1]], 3L, names), case[[2]])
  }
  for (bad in list("d", 0, 4, 1.5, NA, list(1), c(TRUE, FALSE))) {
    expect_error(Velmo:::integer_positions(bad, 3L, names),
                 class = "velmo_error_argument")
  }
  expect_error(Velmo:::integer_positions("a", 3L, NULL),
               class = "velmo_error_argument")
})

test_that("the bounds of whole-number genes are drawn in to whole numbers", {
  box <- list(lower = c(a = 0.5, b = -1.5, c = 0), upper = c(a = 3.5, b = 2, c = 1))
  expect_identical(Velmo:::integer_box(box, c(1L, 2L)),
                   list(lower = c(a = 1, b = -1, c = 0),
                        upper = c(a = 3, b = 2, c = 1)))
  expect_identical(Velmo:::integer_box(box, integer()), box)
  expect_snapshot(error = TRUE, {
    velmo(objective = sum, lower = c(a = 0.2, b = 0), upper = c(a = 0.8, b = 1),
          integer = "a")
    velmo(objective = sum, lower = c(a = 0, b = 0), upper = c(a = 1, b = 1),
          integer = "z")
  })
})

test_that("rounding keeps the other genes and rounds halves to even", {
  x <- rbind(c(0.5, 1.25, 2.5), c(-1.5, 3.75, 1.49))
  expect_identical(Velmo:::round_genes(x, c(1L, 3L)),
                   rbind(c(0, 1.25, 2), c(-2, 3.75, 1)))
  expect_identical(Velmo:::round_genes(x, integer()), x)
})
