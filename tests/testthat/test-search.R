test_that("the step units are the box's widths or each gene's spread", {
  data <- rbind(c(1, 2, 3, 4), c(10, 20, 30, 40), c(5, 5, 5, 5))
  units <- gene_units(data, NULL, NULL)
  expect_equal(units[1:2], c(sd(1:4), sd(c(10, 20, 30, 40))))
  # A gene without spread takes the pooled spread of the others.
  expect_equal(units[3], sqrt(mean(units[1:2]^2)))
  expect_identical(gene_units(matrix(0, 2, 3), NULL, NULL), c(1, 1))
  expect_identical(gene_units(NULL, c(0, -1, 2), c(1, 1, 2)), c(1, 2, 2))
  # Missing values (a user's fitness may know them) are left out.
  expect_equal(gene_units(rbind(c(1, NA, 3)), NULL, NULL), sd(c(1, 3)))
})

test_that("the data's spreads, taken a block of genes at a time, are those of the whole matrix", {
  # Whole-matrix arithmetic, as the units were first written.
  whole <- function(data) {
    largest <- max(-min(data, na.rm = TRUE), max(data, na.rm = TRUE))
    x <- data / largest
    centred <- x - rowMeans(x, na.rm = TRUE)
    spread <- largest * sqrt(rowSums(centred^2, na.rm = TRUE) /
                               pmax(rowSums(!is.na(x)) - 1, 1))
    # Genes whose samples are all equal have no spread, however their
    # means round.
    spread[apply(data, 1L, function(gene) isTRUE(all(gene == gene[1L])))] <- 0
    ok <- is.finite(spread) & spread > 0
    common <- sqrt(mean(spread[ok]^2))
    list(ifelse(ok, spread, common), rep(common, nrow(data)))
  }
  set.seed(3)
  samples <- 2000L
  # Several blocks, the last one short; missing values in one of them, and
  # a gene without spread.
  genes <- 3L * (gene_block %/% samples) + 7L
  data <- matrix(rnorm(genes * samples, 5, 1e3), genes, samples,
                 dimnames = list(paste0("g", seq_len(genes)), NULL))
  data[sample(genes * samples, 500)] <- NA
  data[genes, ] <- 2
  expected <- whole(data)
  expect_identical(gene_units(data, NULL, NULL), expected[[1]])
  # With missing values the pooled unit too is taken gene by gene.
  expect_identical(gene_units(data, NULL, NULL, pooled = TRUE), expected[[2]])
  # The largest value in absolute value, as velmo() hands it over from its
  # checks, here a negative one; and data without missing values, whose
  # blocks take the plain sums and whose pooled unit is the centred error's,
  # the same but for rounding.
  data[1, 1] <- -1e4
  for (case in list(data, ifelse(is.na(data), 1, data))) {
    expected <- whole(case)
    largest <- max(abs(case), na.rm = TRUE)
    expect_identical(gene_units(case, NULL, NULL, largest = largest), expected[[1]])
  }
  expect_identical(gene_units(data, NULL, NULL, pooled = TRUE, largest = 1e4),
                   whole(data)[[2]])
  complete <- ifelse(is.na(data), 1, data)
  expect_equal(gene_units(complete, NULL, NULL, pooled = TRUE, largest = 1e4),
               whole(complete)[[2]], tolerance = 1e-13)
})

test_that("a gene whose samples are all equal has no spread, however its mean rounds", {
  # 5000 copies of this value have a mean (in R's long double sums, or in
  # plain doubles) that is not the value itself.
  data <- rbind(rep(0.123456789, 5000), rep(c(-1, 1), 2500))
  expect_identical(gene_units(data, NULL, NULL), rep(sd(data[2, ]), 2))
})

test_that("the pooled unit is the centred error's over the genes that vary", {
  set.seed(4)
  data <- matrix(rnorm(40 * 30, 3, 2), 40, 30)
  # A gene that differs from its first sample only in its last still varies.
  late <- rbind(data, c(rep(3, 29), 4))
  expect_equal(gene_units(late, NULL, NULL, pooled = TRUE)[1],
               sqrt(mean(apply(late, 1, stats::var))), tolerance = 1e-13)
  # Genes without spread add nothing and count for nothing, wherever they lie.
  pooled <- gene_units(data, NULL, NULL, pooled = TRUE)
  flat <- rbind(7, data[1:20, ], -2, data[21:40, ], 7)
  expect_identical(gene_units(flat, NULL, NULL, pooled = TRUE), rep(pooled[1], 43))
  expect_identical(gene_units(data, NULL, NULL, pooled = TRUE, centred = centred_error(data)),
                   pooled)
  # Without a gene that varies, the size of the values.
  expect_equal(gene_units(rbind(rep(2, 3), rep(5, 3)), NULL, NULL, pooled = TRUE),
               rep(sqrt(mean(c(4, 25))), 2))
})

test_that("a run's optimum and pooled unit are its data's, whatever `optimum` it is told", {
  data <- all_expression[1:30, 1:20]
  run <- function(...) withr::with_seed(7, velmo(data, population_size = 10,
                                                 generations = 5, progress = FALSE, ...))
  fit <- run()
  expect_identical(fit$optimum, centred_error(data))
  told <- run(optimum = 1)
  expect_identical(told$optimum, 1)
  expect_identical(told$history$step, fit$history$step)
  expect_identical(told$population, fit$population)
})

test_that("each kind of move's share follows its rate of success against the axes' steps", {
  # The rule kind by kind: (successes + 0.5) / (rows + 1), 0.5 without
  # rows; the share moves a step towards a / (a + b) and stays in its limits.
  d <- search_defaults
  by_kind <- function(search, wins, kind) {
    rate <- function(x) if (length(x)) (sum(x, na.rm = TRUE) + 0.5) / (length(x) + 1) else 0.5
    kind <- as.integer(kind)
    b <- rate(wins[kind == 0L])
    towards <- function(share, a, lower, upper) {
      share <- (1 - d$differential_rate) * share + d$differential_rate * a / (a + b)
      min(max(share, lower), upper)
    }
    search$differential <- towards(search$differential %||% d$differential_share,
                                   rate(wins[kind == 1L]), d$differential_min,
                                   d$differential_max)
    if (any(kind == 2L)) {
      search$exchange <- towards(search$exchange %||% d$exchange_share,
                                 rate(wins[kind == 2L]), d$exchange_min, d$exchange_max)
    }
    search
  }
  set.seed(6)
  for (trial in 1:300) {
    n <- sample(0:40, 1L)
    wins <- sample(c(TRUE, FALSE, NA), n, replace = TRUE, prob = c(0.4, 0.5, 0.1))
    kind <- sample(0:2, n, replace = TRUE, prob = stats::runif(3))
    # Without exchanges the kind may come as TRUE for a differential move.
    if (trial %% 5L == 0L) kind <- kind > 0L
    search <- list(differential = if (trial %% 7L) stats::runif(1, 0, 0.3),
                   exchange = if (trial %% 11L) stats::runif(1, 0, 0.6))
    expect_identical(adapt_differential(search, wins, kind), by_kind(search, wins, kind),
                     label = sprintf("trial %d", trial))
  }
})

test_that("sigma grows while offspring succeed and shrinks when they do not", {
  search <- new_search(c(1, 1), 2)
  expect_true(search$encoded)
  up <- adapt_sigma(search, new = c(1, 2, 3, 9), mark = rep(5, 4))
  down <- adapt_sigma(search, new = c(6, 7, 8, 9), mark = rep(5, 4))
  expect_gt(up$sigma, search$sigma)
  expect_lt(down$sigma, search$sigma)
  # At the target share sigma stays.
  target <- search_defaults$success_target
  n <- round(1 / target)
  even <- adapt_sigma(search, new = c(1, rep(9, n - 1)), mark = rep(5, n))
  expect_equal(even$sigma, search$sigma)
  # Each offspring is judged against the better of its own two parents,
  # whose rows crossover is about to draw.
  expect_identical(parent_mark(c(1, 4, 9), rbind(c(2, 3), c(3, 3), c(1, 2))),
                   c(4, 9, 1))
  parents <- matrix(as.double(1:12), 4)
  set.seed(3)
  before <- .Random.seed
  pairs <- crossover_pairs(6L, 4L)
  expect_identical(.Random.seed, before)
  offspring <- call_routine("crossover", list(parents, 6L))
  expect_identical(offspring, (parents[pairs[, 1], ] + parents[pairs[, 2], ]) * 0.5)
  # Steps never exceed half the units, whatever sigma.
  search$sigma <- 1e6
  expect_identical(step_sd(search), c(0.5, 0.5))
  expect_identical(encoding_of(search)$sigma, 1e6 * 0.5 / 1e6)

  many <- new_search(rep(2, 100), 100)
  expect_false(many$encoded)
  expect_identical(adapt_factor(many, TRUE)$sigma, 0.1)
  expect_equal(adapt_factor(many, FALSE)$sigma, 0.1 / 1.2)
})

test_that("the parents' covariance gives the axes; a stalled or tiny search restarts", {
  set.seed(2)
  parents <- matrix(rnorm(200), 100) %*% rbind(c(3, 0), c(2.9, 0.1))
  search <- learn_spread(new_search(c(10, 10), 2), parents)
  cov_parents <- cov(parents)
  expect_equal(search$covariance, cov_parents)
  expect_equal(search$axes %*% t(search$axes), cov_parents)
  expect_equal(search$spread, sqrt(diag(cov_parents)))

  expect_false(should_restart(search, 2, 100))
  search$sigma <- 1e-20
  expect_true(should_restart(search, 2, 100))
  # A best that stops improving stalls after the window; one that still
  # improves, by however little, does not, whatever the size of the values.
  window <- stall_window(2)
  creeping <- new_search(c(1, 1), 2)
  halving <- creeping
  stuck <- creeping
  for (i in 0:window) {
    creeping <- track_stall(creeping, 1e9 - i * 1e-6, 2)
    halving <- track_stall(halving, 2^-i, 2)
    stuck <- track_stall(stuck, 5, 2)
    if (i < window) expect_false(should_restart(stuck, 2, 100))
  }
  expect_true(should_restart(stuck, 2, 100))
  expect_false(should_restart(creeping, 2, 100))
  expect_false(should_restart(halving, 2, 100))

  # Steps far below their start that find nothing better: frozen.
  frozen <- new_search(c(1, 1), 2)
  frozen$spread <- c(1e-9, 1e-9)
  for (i in 0:9) frozen <- track_stall(frozen, 1, 2)
  expect_false(should_restart(frozen, 2, 100))
  frozen <- track_stall(frozen, 1, 2)
  expect_true(should_restart(frozen, 2, 100))
})

test_that("the parents' centre is their rows added one after another in double arithmetic", {
  # Genes of very different sizes, where colMeans()' long double sums round
  # otherwise and the covariance shows it.
  set.seed(7)
  genes <- 5L
  mu <- 9L
  parents <- matrix(rnorm(mu * genes), mu) * 10^rep(c(0, 8, 15, -3, 3), each = mu) + 1 / 3
  centre <- parents[1L, ]
  for (i in 2:mu) centre <- centre + parents[i, ]
  centre <- centre / mu
  expected <- crossprod(parents - rep(centre, each = mu)) / (mu - 1)
  expect_identical(learn_spread(new_search(rep(10, genes), genes), parents)$covariance, expected)
})

test_that("fewer parents than genes start from their spread per gene, and steps reach every direction", {
  set.seed(4)
  genes <- 8L
  # Four parents span three directions of eight: their covariance alone
  # would leave the steps none along the other five.
  few <- matrix(rnorm(4 * genes), 4) * rep(1:8, each = 4)
  search <- learn_spread(new_search(rep(10, genes), genes), few)
  expect_equal(search$covariance, diag(diag(cov(few)), genes))
  expect_true(all(search$covariance[row(search$covariance) != col(search$covariance)] == 0))
  expect_equal(search$spread, sqrt(diag(cov(few))))
  expect_equal(qr(search$axes)$rank, genes)
  # Later generations blend the parents' own covariance in, as with many.
  later <- learn_spread(search, few[4:1, ])
  b <- min(search_defaults$blend, search_defaults$blend_genes / genes)
  expect_equal(later$covariance, (1 - b) * search$covariance + b * cov(few))
  # One parent more than the genes: the covariance as it is.
  many <- matrix(rnorm((genes + 1L) * genes), genes + 1L)
  expect_equal(learn_spread(new_search(rep(10, genes), genes), many)$covariance, cov(many))
  # The axes are decomposed again every genes / refresh_few_genes
  # generations with few parents: in between they stay as they were.
  wide <- 2L * search_defaults$refresh_few_genes
  s <- new_search(rep(10, wide), wide)
  axes <- list()
  for (i in 1:3) {
    s <- learn_spread(s, matrix(rnorm(5 * wide), 5))
    axes[[i]] <- s$axes
  }
  expect_identical(axes[[2]], axes[[1]])
  expect_false(identical(axes[[3]], axes[[2]]))
  # A search saved before the rule goes on as it began: its axes follow
  # every generation's covariance.
  set.seed(5)
  old <- new_search(rep(10, wide), wide)
  old$spread_start <- NULL
  first <- learn_spread(old, matrix(rnorm(5 * wide), 5))
  expect_equal(first$covariance[1, 2] == 0, FALSE)
  expect_false(identical(learn_spread(first, matrix(rnorm(5 * wide), 5))$axes, first$axes))
})

test_that("a search that has narrowed down on a basin worse than the run's best restarts", {
  # track_flat() keeps the parents' fitness spread; should_restart() weighs
  # the search's own best against the run's with it, in the values' own
  # differences only, so f + C and a f decide alike.
  k <- search_defaults$hopeless
  cases <- data.frame(
    own = c(5, 5, 5, 1, 5, NA),
    spread = c(4 / k * 0.99, 4 / k * 1.01, 0, 0, 10, 1e-9),
    run = c(1, 1, 1, 1, 1, 1),
    hopeless = c(TRUE, FALSE, TRUE, FALSE, FALSE, FALSE)
  )
  for (i in seq_len(nrow(cases))) {
    for (change in list(c(1, 0), c(1, 1e6), c(1e-3, 0), c(1e3, -7))) {
      a <- change[1]
      C <- change[2]
      search <- new_search(c(1, 1), 2)
      search <- track_flat(search, a * (cases$own[i] + c(0, cases$spread[i] / 2, cases$spread[i])) + C)
      search <- track_stall(search, a * cases$own[i] + C, 2)
      expect(identical(should_restart(search, 2, 100, best = a * cases$run[i] + C),
                       cases$hopeless[i]),
             sprintf("case %d under %g f + %g: expected hopeless = %s", i, a, C,
                     cases$hopeless[i]))
    }
  }
  # Without the run's best (or the parents' spread), the rule stays silent.
  search <- track_stall(track_flat(new_search(c(1, 1), 2), c(5, 5 + 1e-9)), 5, 2)
  expect_false(should_restart(search, 2, 100))
  search$parent_spread <- NULL
  expect_false(should_restart(search, 2, 100, best = 1))
})

test_that("a run on f + C or a f takes the course of a run on f", {
  # Every decision compares fitness values with each other, so until the
  # values come within rounding of each other (about 1e-10 at 1e6) the
  # individuals are the same, restarts included.
  sphere <- function(x) rowSums((x - 0.3)^2)
  rastrigin <- function(x) rowSums(x^2 - 10 * cos(2 * pi * x)) + 10 * ncol(x)
  run <- function(f, a = 1, C = 0) {
    set.seed(5)
    velmo(fitness = function(x) a * f(x) + C, lower = -5, upper = 5, length = 4,
          population_size = 20, max_evaluations = 800, progress = FALSE)
  }
  for (f in list(sphere, rastrigin)) {
    base <- run(f)
    for (changed in list(run(f, C = 1e6), run(f, a = 1e-3))) {
      expect_identical(changed$population, base$population)
      expect_identical(changed$history$restart, base$history$restart)
      expect_identical(changed$history$step, base$history$step)
    }
  }
})

test_that("gene exchanges take over on a separable problem and are few along a rotated valley", {
  # Their share, learned from their successes, and the parents' lack of
  # correlation that scales it, at the end of short runs: a separable
  # Rastrigin against the same ellipsoid rotated.
  rastrigin <- function(x) {
    s <- 10 * ncol(x)
    for (j in seq_len(ncol(x))) s <- s + x[, j]^2 - 10 * cos(2 * pi * x[, j])
    s
  }
  rotation <- withr::with_seed(3, qr.Q(qr(matrix(rnorm(36), 6))))
  rotated <- function(x) {
    z <- x %*% rotation
    s <- 0
    for (j in 1:6) s <- s + 10^(j - 1) * z[, j]^2
    s
  }
  made <- function(f, seed) {
    search <- withr::with_seed(seed, velmo(
      fitness = f, lower = -5, upper = 5, length = 6, generations = 60,
      restarts = FALSE, progress = FALSE))$search_state$search
    search$exchange * uncorrelated(search$covariance)^search_defaults$exchange_power
  }
  for (seed in 1:2) {
    expect_gt(made(rastrigin, seed), 0.5 * search_defaults$exchange_max)
    expect_lt(made(rotated, seed), 0.1 * search_defaults$exchange_min)
  }
})

test_that("a linear objective reaches its corner of the box exactly", {
  # Genes of unequal weight and mixed signs: midpoints and steps approach
  # the corner, exchanges put together the genes that parents already hold
  # on their bounds.
  weight <- rep(c(1, -1), 4) * 10^seq(0, 1, length.out = 8)
  slope <- function(x) {
    s <- 0
    for (j in seq_len(ncol(x))) s <- s - weight[j] * x[, j]
    s
  }
  reached <- vapply(1:3, function(seed) {
    fit <- withr::with_seed(seed, velmo(fitness = slope, lower = -5, upper = 5,
                                        length = 8, generations = 250, progress = FALSE))
    identical(unname(fit$best), 5 * sign(weight))
  }, logical(1))
  expect_gte(sum(reached), 2L)
})

test_that("a restart above 60 genes can succeed: its steps grow again", {
  # The run's best is far out of reach of a fresh population, which must
  # still see its own improvements as successes.
  genes <- 70
  search <- new_search(rep(1, genes), genes, restarts = 1L)
  first <- search$sigma
  search <- track_stall(search, 100, genes)
  for (best in c(90, 80, 70)) {
    search <- adapt_factor(search, improved(best, search$restart_best))
    search <- track_stall(search, best, genes)
  }
  expect_gt(search$sigma, first * (1 / 1.2)^3)
  expect_identical(search$stall, 0L)

  # In a run: a staircase stalls on a step, and the restart's steps grow
  # back while its own best improves, until it beats the run's best.
  staircase <- function(x) rowSums(abs(round(4 * (x - 0.3))))
  set.seed(1)
  fit <- velmo(fitness = staircase, lower = -1, upper = 1, length = genes,
               population_size = 20, generations = 200, progress = FALSE)
  h <- fit$history
  restarted <- which(h$restart == 1L)
  expect_gt(length(restarted), 0L)
  after <- h[seq(restarted[1] + 1L, nrow(h)), ]
  expect_true(any(diff(after$step) > 0))
  expect_lt(min(after$best), h$best[restarted[1]])
})

test_that("restarts alternate between a large regime that doubles and a small one", {
  # The small regime goes next while it has spent less than small_share of
  # the large one's evaluations; the first search counts as the large
  # regime's.
  search <- new_search(c(1, 1), 2)
  plan <- restart_plan(search, 1000)
  expect_identical(plan[c("regime", "factor")], list(regime = "small", factor = 1))
  search <- new_search(c(1, 1), 2, 1L, plan)
  # 300 evaluations in the small regime against 1000: small again.
  plan <- restart_plan(search, 1300)
  expect_identical(plan$regime, "small")
  search <- new_search(c(1, 1), 2, 2L, plan)
  plan <- restart_plan(search, 2100)
  expect_identical(plan[c("regime", "factor")], list(regime = "large", factor = 2))
  expect_identical(plan$spent, c(large = 1000, small = 1100))
  # Short of the large regime's spending, but past its share of it: large.
  plan <- restart_plan(new_search(c(1, 1), 2, 1L, list(
    regime = "small", doublings = 0L, started = 1000, spent = c(large = 1000, small = 0)
  )), 1000 + search_defaults$small_share * 1000)
  expect_identical(plan[c("regime", "factor")], list(regime = "large", factor = 2))
  # The large regime doubles up to its cap.
  for (i in 1:10) {
    plan$regime <- "large"
    plan <- restart_plan(new_search(c(1, 1), 2, 3L, plan), plan$started)
  }
  expect_identical(plan$factor, 2^search_defaults$max_doublings)
})

test_that("settled searches' bests are kept, and a stalled search's exchanges take one gene of one", {
  d <- search_defaults
  # Each restart keeps the settled search's best, the latest first, up to
  # archive_max; a best with a missing gene is left out.
  search <- new_search(rep(1, 3), 3)
  for (i in seq_len(d$archive_max + 2L)) {
    plan <- restart_plan(search, 100 * i, c(i, -i, 0))
    search <- new_search(rep(1, 3), 3, i, plan)
  }
  expect_identical(plan$bests[1:2, ], rbind(c(i, -i, 0), c(i - 1, 1 - i, 0)))
  expect_identical(nrow(plan$bests), d$archive_max)
  expect_identical(restart_plan(search, 1e4, c(1, NA, 0))$bests, plan$bests)
  # Searches without principal axes make no exchanges, and keep none.
  wide <- new_search(rep(1, 61), 61)
  expect_identical(nrow(restart_plan(wide, 100, rep(1, 61))$bests), 0L)
  # A search started by an older version keeps no bests, and so goes on
  # as it did.
  old <- search
  old$plan$bests <- NULL
  expect_null(restart_plan(old, 1e4, c(1, 2, 3))$bests)
  old$stall <- d$archive_stall
  expect_null(differential_plan(old, matrix(1:40, 20), 40L)$archive)

  # Until the search has stalled, its exchanges take from parents only,
  # as without bests; then the last archive_share of them take from a best
  # chosen by the second parent of the pair whose parents they use.
  pairs <- cbind(rep(1:5, 4), rep(c(2:6, 1L), length.out = 20))
  search <- new_search(rep(1, 3), 3, 1L, list(regime = "small", doublings = 0L, started = 0,
    spent = c(large = 0, small = 0), bests = rbind(c(4, 4, 4), c(-4, -4, -4))))
  search$exchange <- 0.4
  search$stall <- d$archive_stall - 1L
  plain <- differential_plan(search, pairs, 6L)
  expect_null(plain$archive)
  search$stall <- d$archive_stall
  plan <- differential_plan(search, pairs, 6L)
  expect_identical(plan[names(plain)], plain)
  m <- length(plan$exchange)
  archived <- as.integer(floor(d$archive_share * m))
  last <- m - archived + seq_len(archived)
  expect_identical(plan$archive, last)
  expect_identical(plan$bests, rbind(c(4, 4, 4), c(-4, -4, -4))[(plan$b[length(plan$rows) + last] - 1L) %% 2L + 1L, ])

  # Those exchanges take the best's value of the gene of their smallest
  # draw and keep the base's others; the other rows move as before, and
  # nothing more is drawn.
  set.seed(5)
  plan$parents <- plain$parents <- matrix(runif(18, -1, 1), 6)
  offspring <- matrix(runif(60, -1, 1), 20)
  encoding <- list(axes = diag(3), sigma = 0.2)
  box <- list(lower = rep(-5, 3), upper = rep(5, 3))
  set.seed(6)
  before <- mutate_offspring(offspring, 0.5, NULL, encoding = encoding, lower = box$lower,
                             upper = box$upper, differential = plain)
  set.seed(6)
  after <- mutate_offspring(offspring, 0.5, NULL, encoding = encoding, lower = box$lower,
                            upper = box$upper, differential = plan)
  plain_seed <- .Random.seed
  set.seed(6)
  mutate_offspring(offspring, 0.5, NULL, encoding = encoding, lower = box$lower, upper = box$upper)
  u <- matrix(runif(m * 3), m)
  expect_identical(.Random.seed, plain_seed)
  rows <- length(plan$rows) + last
  expect_identical(after[-rows, ], before[-rows, ])
  for (i in seq_along(last)) {
    j <- rows[i]
    expected <- plan$parents[plan$base[j], ]
    gene <- which.min(u[last[i], ])
    expected[gene] <- plan$bests[i, gene]
    expect_identical(after[j, ], expected)
  }
})

test_that("a budget without a population size sets the first population's size", {
  expect_identical(budget_population(400), 20L)
  expect_identical(budget_population(50), search_defaults$population_min)
  expect_identical(budget_population(1e6), search_defaults$population_max)
  set.seed(3)
  fit <- velmo(objective = function(x) sum(x^2), lower = -1, upper = 1, length = 2,
               max_evaluations = 400, progress = FALSE)
  expect_identical(fit$settings$population_size, 20L)
  expect_identical(fit$settings$num_parents, 7L)
  set.seed(3)
  given <- velmo(objective = function(x) sum(x^2), lower = -1, upper = 1, length = 2,
                 max_evaluations = 400, population_size = 100, progress = FALSE)
  expect_identical(given$settings$population_size, 100L)
})

# Golden runs (helper-golden.R): each run's history against the values
# recorded in fixtures/golden_runs.csv. They pin the rules, not the
# platform: another linear algebra library (the axes come from eigen()) or
# valgrind's emulated extended precision may round differently, and a run
# amplifies any difference, so they run only where they were recorded.
golden <- read_golden_runs()
for (name in names(golden_runs)) {
  test_that(sprintf("golden run %s follows the search's rules", name), {
    skip_if(on_cran_check(), "On CRAN")
    skip_if(identical(Sys.getenv("VELMO_CHECKER"), "valgrind"),
            "golden runs are recorded without valgrind")
    stored <- golden[golden$run == name, golden_columns]
    rownames(stored) <- NULL
    now <- golden_history(name)[golden_columns]
    expect_identical(now$generation, stored$generation)
    expect_identical(now$restart, stored$restart)
    expect_identical(now$evaluations, stored$evaluations)
    expect_equal(now$step, stored$step, tolerance = 1e-12)
    expect_equal(now$best, stored$best, tolerance = 1e-12)
  })
}

test_that("?velmo states the search's rules with the numbers the code uses", {
  rd <- tools::Rd_db("Velmo")[["velmo.Rd"]]
  skip_if(is.null(rd), "the help of velmo() is not installed")
  text <- paste(utils::capture.output(
    tools::Rd2txt(rd, out = stdout(), options = list(width = 10000L, underline_titles = FALSE))
  ), collapse = " ")
  text <- gsub("\\s+", " ", text)
  d <- search_defaults
  # Powers of ten are set as 10 with a superscript, which text shows as 10-14.
  shown <- function(x) {
    if (x < 1e-3 && log10(x) == round(log10(x))) paste0("10", log10(x)) else format(x)
  }
  phrases <- c(
    sprintf("For problems of up to %s genes", d$encoding_max_genes),
    sprintf("more than %s of the offspring that mutation moved", shown(d$success_target)),
    sprintf("no step exceeds %s of the units", shown(d$sigma_max)),
    sprintf("the step starts at %s of the units, is multiplied by %s", shown(d$gene_sigma),
            shown(d$gene_grow)),
    sprintf("divided by %s otherwise", shown(d$gene_shrink)),
    sprintf("at first %s, then between %s and %s", shown(d$differential_share),
            shown(d$differential_min), shown(d$differential_max)),
    sprintf("moved by %s times the difference of two", shown(d$differential_factor)),
    sprintf("at first %s, then between %s and %s as their successes against the steps",
            shown(d$exchange_share), shown(d$exchange_min), shown(d$exchange_max)),
    sprintf("takes each gene with probability %s from another parent", shown(d$exchange_genes)),
    sprintf("not improved for %s generations, %s of its exchanges take a single gene from the best of one of the last %s searches",
            d$archive_stall, shown(d$archive_share), d$archive_max),
    sprintf("steps are below %s of the units for every gene", shown(d$floor)),
    sprintf("within %s units in the last place of the best, for %s generations running",
            signif(d$flat / .Machine$double.eps, 3), d$flat_generations),
    sprintf("steps are below %s of its first ones and its best has not improved for %s generations",
            shown(d$frozen), d$frozen_generations),
    sprintf("has not improved at all for %s + %s x genes generations", d$stall_base,
            d$stall_per_gene),
    sprintf("trails the run's best by more than %s times the spread of its parents'",
            shown(d$hopeless)),
    sprintf("while it has spent less than %s times the large one's", shown(d$small_share)),
    sprintf("up to %s times the first", 2^d$max_doublings),
    sprintf("a %sth of it, between %s and %s", d$population_generations, d$population_min,
            d$population_max)
  )
  for (phrase in phrases) {
    expect(grepl(phrase, text, fixed = TRUE), sprintf("?velmo does not say \"%s\".", phrase))
  }
})
