test_that("a mutation step other than 0.1 scales the routine's steps and leaves other cells alone", {
  offspring <- matrix(c(-0, 0, NA, NaN, Inf, -Inf, 1e300, 3, -2, 5e-324, 7, 8),
                      nrow = 3)
  for (sd in list(2.5, 1e-3, c(1, 2, 3, 0.1))) {
    step <- sd / 0.1
    set.seed(6)
    plain <- call_routine("mutation", list(offspring, 0.5))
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
                   { set.seed(6); call_routine("mutation", list(offspring, 0.5)) })
  expect_null(mutation_scale(c(0.1, 0.1)))
})

test_that("in a run a numeric step moves each mutated gene by that many of the data's units", {
  # One generation transcribed: the first population, its parents and
  # offspring as the routines draw them, then each mutated cell moved by its
  # standard normal deviate times its gene's step, whatever the data's scale.
  scaled_data <- run_fixture * 1000
  for (sd in list(100, c(0.1, 1, 10, 100, 1000, 0.5))) {
    set.seed(7)
    fit <- velmo(scaled_data, 10, 1, num_parents = 4, mutation_rate = 0.5,
                 mutation_sd = sd, elitism = 0, progress = FALSE)
    fit_seed <- .Random.seed

    set.seed(7)
    population <- ref_initialize_population(scaled_data, 10)
    parents <- ref_selection(population, ref_evaluate_fitness(scaled_data, population), 4)
    offspring <- ref_crossover(parents, 10)
    step <- rep_len(sd, ncol(offspring))
    for (i in seq_len(nrow(offspring))) {
      for (j in seq_len(ncol(offspring))) {
        if (0.5 > runif(1)) offspring[i, j] <- offspring[i, j] + step[j] * rnorm(1)
      }
    }
    expected <- ref_replacement(population, offspring, 10)
    expect_equal(unname(fit$population), expected, tolerance = 1e-12)
    expect_identical(fit_seed, .Random.seed)
  }
})

test_that("a step past a bound by more than the gene stood from it lands on the bound", {
  before <- rbind(c(0.9, 0.1, 0.5), c(0.5, 0.5, 0.5))
  moved <- rbind(c(1.05, -0.3, 0.7), c(1.7, -0.2, 0.5))
  lower <- c(0, 0, 0)
  upper <- c(1, 1, 1)
  # 1.05 overshoots by 0.05 < 0.1: reflected later by the box; -0.3 by 0.3
  # > 0.1, 1.7 by 0.7 > 0.5: on the bound; -0.2 by 0.2 < 0.5: reflected.
  landed <- keep_in_box(moved, lower, upper, "reflect", before = before)
  # The landed cells sit exactly on their bounds, the others are reflected.
  expect_identical(landed[c(3, 2)], c(0, 1))
  expect_equal(landed, rbind(c(0.95, 0, 0.7), c(1, 0.2, 0.5)))
  # Clamping lands every cell beyond a bound on it, whatever `before` says.
  expect_identical(keep_in_box(moved, lower, upper, "clamp", before = before),
                   keep_in_box(moved, lower, upper, "clamp"))
  # Inside the box nothing changes, -0 included.
  inside <- matrix(c(-0, 0.25, 1), 1)
  expect_identical(keep_in_box(inside, lower, upper, "reflect", before = inside), inside)
  expect_identical(keep_in_box(inside[0, , drop = FALSE], lower, upper, "reflect",
                               before = inside[0, , drop = FALSE]), inside[0, , drop = FALSE])
})

test_that("differential rows move their base parent by a difference of two parents, drawing nothing more", {
  set.seed(11)
  parents <- matrix(runif(20, -1, 1), 5)
  offspring <- matrix(runif(24, -1, 1), 6)
  differential <- list(rows = 1:2, base = c(3L, 1L), a = c(2L, 5L), b = c(4L, 4L),
                       factor = 0.7, parents = parents)
  encoding <- list(axes = diag(4), sigma = 0.2)
  set.seed(12)
  plain <- mutate_offspring(offspring, 0.5, NULL, encoding = encoding)
  plain_seed <- .Random.seed
  set.seed(12)
  moved <- mutate_offspring(offspring, 0.5, NULL, encoding = encoding,
                            differential = differential)
  expect_identical(.Random.seed, plain_seed)
  # The other rows take the steps along the axes as before.
  expect_identical(moved[3:6, ], plain[3:6, ])
  # A differential row is its base moved by the difference, every gene.
  for (i in 1:2) {
    base <- parents[differential$base[i], ]
    step <- 0.7 * (parents[differential$a[i], ] - parents[differential$b[i], ])
    expect_identical(moved[i, ], base + step)
  }

  # Their share follows their successes against the other offspring's.
  search <- new_search(c(1, 1), 2)
  share <- search$differential
  kind <- rep(c(TRUE, FALSE), each = 10)
  new <- ifelse(kind, 0, 2)
  expect_gt(adapt_sigma(search, new, rep(1, 20), kind)$differential, share)
  expect_lt(adapt_sigma(search, new, rep(1, 20), !kind)$differential, share)
  # Only the other rows set sigma.
  expect_identical(adapt_sigma(search, new, rep(1, 20), kind)$sigma,
                   adapt_sigma(search, new[!kind], rep(1, 10))$sigma)
  expect_identical(differential_plan(search, matrix(1L, 9, 2), 5L), NULL)
  expect_identical(differential_plan(search, matrix(1:40, 20), 40L)$rows, 1:2)
  # Fewer parents than genes: their differences span a subspace only, and
  # no row moves every gene.
  expect_identical(differential_plan(search, matrix(1:40, 20), 2L)$rows, integer(0))
})

test_that("gene exchanges take genes from another parent, keep the base's others, and draw after mutation", {
  set.seed(21)
  # The first gene of the base rows sits on the lower bound: exchanges keep
  # it there or bring another parent's value, never a value in between.
  parents <- cbind(c(-1, -1, 0.3, -1, 0.8), matrix(runif(25, -1, 1), 5))
  offspring <- matrix(runif(48, -1, 1), 8)
  lower <- rep(-1, 6)
  upper <- rep(1, 6)
  # Row 1 is a differential move, rows 2 to 4 exchanges.
  plan <- list(rows = 1L, exchange = 2:4, base = c(3L, 1L, 2L, 4L),
               a = c(2L, 5L, 3L, 1L), b = c(4L, 4L, 1L, 3L), factor = 0.7,
               genes = 0.3, parents = parents)
  encoding <- list(axes = diag(6), sigma = 0.2)
  set.seed(22)
  plain <- mutate_offspring(offspring, 0.5, NULL, encoding = encoding, lower = lower,
                            upper = upper)
  u <- matrix(runif(3 * 6), 3)
  plain_seed <- .Random.seed
  set.seed(22)
  moved <- mutate_offspring(offspring, 0.5, NULL, encoding = encoding, lower = lower,
                            upper = upper, differential = plan)
  # The exchanges' draws follow mutation's, one per gene and row.
  expect_identical(.Random.seed, plain_seed)
  expect_identical(moved[5:8, ], plain[5:8, ])
  expect_identical(moved[1, ], keep_in_box(
    parents[3, , drop = FALSE] + 0.7 * (parents[2, , drop = FALSE] - parents[4, , drop = FALSE]),
    lower, upper, "reflect", before = parents[3, , drop = FALSE])[1, ])
  for (i in 1:3) {
    j <- i + 1L
    pick <- u[i, ] < 0.3
    pick[which.min(u[i, ])] <- TRUE
    expected <- ifelse(pick, parents[plan$a[j], ], parents[plan$base[j], ])
    expect_identical(moved[j, ], expected)
  }
  expect_true(all(moved[2:4, 1] %in% parents[, 1]))
})

test_that("each kind of move wins its own share, and the plan lays the kinds out", {
  search <- new_search(c(1, 1), 2)
  kind <- rep(0:2, c(100, 50, 50))
  marks <- rep(1, 200)
  wins <- function(winners) ifelse(kind %in% winners, 0, 2)
  # Exchanges that win where the steps along the axes lose grow their
  # share, and shrink it where they lose.
  up <- adapt_sigma(search, wins(2L), marks, kind)
  expect_gt(up$exchange, search$exchange)
  down <- adapt_sigma(search, wins(0:1), marks, kind)
  expect_lt(down$exchange, search$exchange)
  # The differential moves' share and sigma are set as without them.
  alone <- adapt_sigma(search, wins(2L)[kind < 2L], marks[kind < 2L], kind[kind < 2L])
  expect_identical(up[c("differential", "sigma")], alone[c("differential", "sigma")])
  expect_identical(alone$exchange, search$exchange)
  expect_identical(up$sigma, adapt_sigma(search, wins(2L)[kind == 0L], marks[kind == 0L])$sigma)
  # The shares stay within their limits, however long one kind wins.
  for (i in 1:50) up <- adapt_sigma(up, wins(2L), marks, kind)
  for (i in 1:50) down <- adapt_sigma(down, wins(0:1), marks, kind)
  d <- search_defaults
  expect_identical(c(up$exchange, down$exchange), c(d$exchange_max, d$exchange_min))

  pairs <- matrix(1:40, 20)
  search$differential <- 0.1
  search$exchange <- 0.2
  plan <- differential_plan(search, pairs, 40L)
  expect_identical(plan$rows, 1:2)
  expect_identical(plan$exchange, 3:6)
  expect_identical(plan$base, pairs[1:6, 1L])
  # Each move's other parents are the pair of a row beyond the moving ones.
  expect_identical(plan$a, pairs[7:12, 1L])
  expect_identical(plan$b, pairs[7:12, 2L])
  expect_identical(differential_kind(plan, c(6L, 1L, 7L, 3L, 2L)), c(2L, 1L, 0L, 2L, 1L))
  # With fewer parents than genes, only exchanges are made.
  few <- differential_plan(search, pairs, 2L)
  expect_identical(few$rows, integer(0))
  expect_identical(few$exchange, 1:4)
  # Parents along a rotated valley make fewer exchanges: the share is
  # scaled by how little their genes correlate (the determinant of their
  # correlation matrix, per gene), and a gene without spread, on a bound,
  # correlates with nothing.
  rho <- 0.8
  search$covariance <- diag(c(1, 4, 0)) %*% rbind(c(1, rho, 0), c(rho, 1, 0), c(0, 0, 0)) %*%
    diag(c(1, 4, 0))
  expect_equal(uncorrelated(search$covariance), sqrt(1 - rho^2))
  expect_identical(uncorrelated(diag(c(2, 0, 3))), 1)
  expect_identical(uncorrelated(NULL), 1)
  scaled <- 0.2 * (1 - rho^2)^(search_defaults$exchange_power / 2)
  expect_identical(differential_plan(search, pairs, 40L)$exchange, 2L + seq_len(floor(scaled * 20)))
  search$covariance <- NULL
  # Together the moves never take more than half the rows.
  search$exchange <- 1
  expect_identical(length(differential_plan(search, pairs, 40L)$exchange), 8L)
})

test_that("steps added where mutation drew them, and the box kept on the moved cells, give the whole pass's values", {
  # Offspring inside their box, as crossover leaves them; steps long
  # enough that many cells leave it, some by several widths.
  set.seed(21)
  rows <- 6
  genes <- 10
  u <- matrix(runif(rows * genes), rows)
  boxes <- list(
    none = NULL,
    shared = list(lower = rep(-1, genes), upper = rep(1, genes)),
    own = list(lower = c(-1, -0.5, 0, 2, 2, -3, -1, 0, 5, -2),
               upper = c(1, 0.5, 3, 2, 4, 3, 1, 0.25, 6, 2))
  )
  steps <- list(
    routine = list(scale = NULL),
    one = list(scale = 7),
    huge = list(scale = 1e300),
    genes = list(scale = 3, gene_scale = rep(seq_len(genes) / 4, each = rows)),
    per_gene = list(scale = c(1, 20, 3, 0.5, 8, 1, 1, 40, 2, 6))
  )
  zeros <- matrix(-0, rows, genes)
  for (box_name in names(boxes)) {
    box <- boxes[[box_name]]
    offspring <- if (is.null(box)) u else {
      rep(box$lower, each = rows) + rep(box$upper - box$lower, each = rows) * u
    }
    for (step_name in names(steps)) {
      step <- steps[[step_name]]
      for (rule in c("reflect", "clamp")) {
        label <- paste(box_name, step_name, rule)
        set.seed(5)
        got <- mutate_offspring(offspring, 0.5, step$scale, zeros, NULL, box$lower,
                                box$upper, step$gene_scale, rule)
        got_seed <- .Random.seed
        # The same steps bound to names, then the box over every cell.
        set.seed(5)
        expected <- if (is.null(step$scale)) {
          call_routine("mutation", list(offspring, 0.5))
        } else {
          drawn <- call_routine("mutation", list(zeros, 0.5))
          if (!is.null(step$gene_scale)) {
            offspring + drawn * step$gene_scale * step$scale
          } else if (length(step$scale) == 1L) {
            offspring + drawn * step$scale
          } else {
            offspring + drawn * rep(step$scale, each = rows)
          }
        }
        expect_identical(.Random.seed, got_seed, label = label)
        if (!is.null(box)) {
          expected <- keep_in_box(expected, box$lower, box$upper, rule, before = offspring)
        }
        expect_identical(got, expected, label = label)
      }
    }
  }
})
