test_that("keep_in_box() folds cells outside back in and leaves the others bit for bit", {
  lower <- c(-1, 0, 2, 5)
  upper <- c(1, 10, 2, 6)
  x <- rbind(c(-0, 0, 2, 5),          # inside, -0 included
             c(1.5, -3, 7, 6.25),     # just beyond a bound
             c(-5, 25, -1e300, 1e300),  # folded more than once, huge
             c(NaN, 10, 2, 5.5))
  for (rule in c("reflect", "clamp")) {
    y <- keep_in_box(x, lower, upper, rule)
    expect_true(identical(y[1, ], x[1, ], num.eq = FALSE))
    expect_identical(y[4, 2:4], x[4, 2:4])
    lo <- rep(lower, each = nrow(x))
    hi <- rep(upper, each = nrow(x))
    expect_true(all(y >= lo & y <= hi))
    # The gene whose bounds are equal is fixed at them.
    expect_identical(y[, 3], rep(2, 4))
  }
  reflected <- keep_in_box(x, lower, upper, "reflect")
  expect_identical(reflected[2, c(1, 2, 4)], c(0.5, 3, 5.75))
  # -5 lies 4 below -1 in a box 2 wide: folded to -1 + (4 mod 4) = -1.
  expect_identical(reflected[3, 1], -1)
  clamped <- keep_in_box(x, lower, upper, "clamp")
  expect_identical(clamped[2, c(1, 2, 4)], c(1, 0, 6))
  expect_identical(keep_in_box(x[0, ], lower, upper), x[0, ])
})

test_that("keep_in_box() given the moved cells looks at those alone, as the whole pass would", {
  lower <- c(-1, 0, 2, 5)
  upper <- c(1, 10, 2, 6)
  x <- rbind(c(-0, 0, 2, 5),
             c(1.5, -3, 7, 6.25),
             c(-5, 25, -1e300, 1e300),
             c(NaN, 10, NA, 5.5))
  for (rule in c("reflect", "clamp")) {
    whole <- keep_in_box(x, lower, upper, rule)
    # Every cell listed, in any order, with cells inside among them.
    expect_identical(keep_in_box(x, lower, upper, rule, cells = rev(seq_along(x))), whole)
    expect_identical(keep_in_box(x, lower, upper, rule, cells = c(15, 2, 6, 11, 3, 4, 8, 7, 10, 1, 14)), whole)
    # A cell not listed is left as it is, even outside; NA stays NA.
    some <- keep_in_box(x, lower, upper, rule, cells = c(2, 7))
    expect_identical(some[-c(2, 7)], x[-c(2, 7)])
    expect_identical(some[c(2, 7)], whole[c(2, 7)])
    expect_identical(keep_in_box(x, lower, upper, rule, cells = integer(0)), x)
    expect_identical(whole[4, 3], NA_real_)
  }
})

test_that("keep_in_box() folds alike whether the genes share their bounds or not", {
  x <- rbind(c(-0, 0.5, NaN, 1),
             c(1.5, -3, 7, -1e300),
             c(-5, 25, 0.25, 1e300))
  # A fifth gene with bounds of its own takes the path of per-gene bounds;
  # the four that share theirs must come out the same on either path.
  wide <- cbind(x, 0)
  for (rule in c("reflect", "clamp")) {
    shared <- keep_in_box(x, rep(-1, 4), rep(1, 4), rule)
    expect_identical(keep_in_box(wide, c(rep(-1, 4), -2), c(rep(1, 4), 2), rule)[, 1:4], shared)
    expect_identical(keep_in_box(x, rep(-1, 4), rep(1, 4), rule, cells = c(12, 2, 3, 5, 6, 7, 8, 11, 1)),
                     shared)
    expect_true(all(shared >= -1 & shared <= 1))
  }
  # Bounds of 0 and -0 are not one pair: each gene keeps its own sign.
  clamped <- keep_in_box(rbind(c(-0.5, -0.5)), c(0, -0), c(1, 1), "clamp")
  expect_identical(1 / clamped, rbind(c(Inf, -Inf)))
})

test_that("the moved cells are the ones that differ, and none are guessed where a value is NA", {
  before <- matrix(c(-0, 1, 2, 3, 4, 5), 2)
  x <- before
  expect_identical(moved_cells(x, before), integer(0))
  x[c(2, 5)] <- c(1.5, -5)
  # -0 against 0 is no move: the value is the same, inside any box it was in.
  x[1] <- 0
  expect_identical(moved_cells(x, before), c(2L, 5L))
  # NA and NaN compare as neither: every cell is looked at instead.
  x[3] <- NaN
  expect_null(moved_cells(x, before))
  before[4] <- NA
  expect_null(moved_cells(before + 1, before))
})

test_that("box_pool() draws points uniform in the box, from R's generator", {
  lower <- c(a = 0, b = -5, c = 3)
  upper <- c(a = 1, b = 5, c = 3)
  set.seed(1)
  pool <- box_pool(lower, upper, 200)
  after <- .Random.seed
  set.seed(1)
  u <- runif(600)
  expect_identical(.Random.seed, after)
  expect_identical(dim(pool), c(3L, 200L))
  expect_identical(rownames(pool), names(lower))
  expect_identical(pool[2, ], -5 + 10 * u[seq(2, 600, by = 3)])
  expect_true(all(pool >= lower & pool <= upper))
  expect_identical(pool[3, ], rep(3, 200))
})

test_that("the first population outside the box is named by row and gene", {
  x <- rbind(c(0, 0.5), c(0.2, 1.5))
  expect_null(outside_box(x[1, , drop = FALSE], c(0, 0), c(1, 1)))
  expect_identical(outside_box(x, c(0, 0), c(1, 1)),
                   "row 2, gene 2 holds 1.5, outside [0, 1]")
})

test_that("a box rule that is not one is refused when the run starts", {
  boxed_with <- function(rule) {
    withr::local_options(velmo.box_rule = rule)
    velmo(fitness = golden_sphere, lower = -1, upper = 1, length = 2,
          population_size = 6, generations = 1, progress = FALSE)
  }
  expect_error_table(called = "velmo", alist(
    boxed_with("bounce"),
    boxed_with(1),
    boxed_with(c("clamp", "reflect")),
    boxed_with(NA_character_)
  ))
  # A run without a box has no use for the rule, nor reads it.
  withr::local_options(velmo.box_rule = "bounce")
  expect_s3_class(velmo(run_reference, population_size = 6, generations = 1,
                        progress = FALSE), "velmo")
})

test_that("the box rule is read once, kept in the run, and a resume keeps it", {
  box_run <- function(generations, ...) {
    velmo(fitness = golden_rastrigin, lower = c(-5.12, -1, 0),
          upper = c(5.12, 2, 4), population_size = 12,
          generations = generations, progress = FALSE, ...)
  }
  set.seed(1)
  reflected <- box_run(40)
  expect_identical(reflected$settings$box_rule, "reflect")
  withr::with_options(list(velmo.box_rule = "clamp"), {
    set.seed(1)
    clamped <- box_run(40)
    set.seed(1)
    first <- box_run(10)
  })
  expect_identical(clamped$settings$box_rule, "clamp")
  # The rule changes the course: steps leave this box.
  expect_false(identical(clamped$history$best, reflected$history$best))
  # Resumed under the default option, the run goes on clamping.
  more <- velmo(fitness = golden_rastrigin, resume = first, generations = 30,
                progress = FALSE)
  expect_identical(run_outcome(more), run_outcome(clamped))
  # The stored rule, not the option, decides: the same run told to reflect
  # goes elsewhere, and one saved before the rule was kept reflects.
  old <- first
  old$settings$box_rule <- NULL
  old$checksum <- state_checksum(old)
  withr::with_options(list(velmo.box_rule = "clamp"), {
    other <- velmo(fitness = golden_rastrigin, resume = old, generations = 30,
                   progress = FALSE)
  })
  expect_identical(other$settings$box_rule, "reflect")
  expect_false(identical(run_outcome(other), run_outcome(clamped)))
  # Without a box there is no rule, whatever the option.
  withr::local_options(velmo.box_rule = "clamp")
  expect_null(velmo(run_reference, population_size = 6, generations = 1,
                    progress = FALSE)$settings$box_rule)
})
