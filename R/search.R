# The adaptive search around the six operators: how long mutation's steps
# are, in which directions they go, and when a search that has settled
# starts again. The operators themselves are untouched; this layer only
# scales the steps that mutation draws and decides the population's size.
#
# Steps follow the population's own spread: each generation, the selected
# parents' spread per gene (or, for problems of a few dozen genes, their
# covariance, whose principal axes the steps then follow) is multiplied by a
# global factor `sigma`. Crossover's midpoints have half the parents'
# variance and selection narrows it further; `sigma` makes up for both, by
# a success rule on the offspring: it grows while more than `success_target`
# of the new rows beat the better of their parents, and shrinks otherwise.
#
# Every decision here compares fitness values with each other (which is
# smaller, whether two agree to within rounding), never with a size of its
# own, so that a run on f + C or a f (a > 0) takes the course of a run on f.
# A search is judged against its own best since it started: a fresh start
# after a restart can succeed however good the run's best already is.

# Tuned on the tuning half of bench/suite.R (bench/README.md).
search_defaults <- list(
  sigma = 0.5,
  success_target = 0.1,
  damping = 1,
  gene_sigma = 0.1,
  # Above encoding_max_genes, the factor's change after a generation that
  # improved on the search's own best, and after one that did not.
  gene_grow = 1.1,
  gene_shrink = 1.2,
  # Steps never exceed half the box (or the data's spread per gene).
  sigma_max = 0.5,
  # Covariance of the parents, blended over generations: this share of the
  # new generation's, or 3 / genes if less (bench/README.md: at d = 30 a
  # share of 0.1 took the rotated ellipsoid from 2e5 to 4e-22).
  blend = 0.3,
  blend_genes = 3,
  encoding_max_genes = 60L,
  refresh_genes = 20L,
  # Where the parents are too few for a covariance of full rank (no more
  # than the genes), the first covariance is their spread per gene, and the
  # axes are refreshed every genes / refresh_few_genes generations
  # (bench/README.md, axes_limit).
  refresh_few_genes = 6L,
  # A restart once the steps are below this fraction of the first ones ...
  floor = 1e-14,
  # ... or once the parents' fitness values agree to within rounding (a
  # few units in the last place of the largest), when no step can tell
  # them apart any more, for `flat_generations` running ...
  flat = 4 * .Machine$double.eps,
  flat_generations = 5L,
  # ... or once its steps are below this fraction of its first ones and
  # its best has not improved for this many generations ...
  frozen = 1e-8,
  frozen_generations = 10L,
  # ... or after this many generations in which its own best did not
  # improve at all, per gene (plus a constant): a search that still
  # improves, by however little, goes on.
  stall_base = 20,
  stall_per_gene = 2,
  # ... or once its own best trails the run's best by more than `hopeless`
  # times its parents' fitness spread (up to encoding_max_genes, where the
  # parents' fitness is followed): it has closed in on a basin that cannot
  # beat the best, and refining that basin to rounding would buy nothing.
  hopeless = 20,
  # Restarts alternate between two regimes: a large one, whose population
  # doubles at each of its restarts up to 2^max_doublings times the first
  # (many basins averaged over, as on rotated Rastrigin), and a small one,
  # at the first population's size (another basin tried at the first
  # search's cost). The small one goes next while it has spent less than
  # `small_share` of what the large one has, so that the large one's
  # doublings come sooner (bench/README.md, BBOB).
  max_doublings = 6L,
  small_share = 0.5,
  # Differential moves: this share of the offspring (at first; then as
  # their successes against the other offspring's say, within the limits)
  # is a parent moved by `differential_factor` times the difference of two
  # other parents.
  # (Tuned on BBOB's dev subset, bench/bbob.R: wider limits lost more on
  # rotated Rastrigin than they gained elsewhere.)
  differential_share = 0.1,
  differential_min = 0.05,
  differential_max = 0.15,
  differential_factor = 0.7,
  differential_rate = 0.2,
  # Gene exchanges: this share of the offspring (at first; then as their
  # successes against the steps along the axes say, within the limits) is
  # a parent that takes each gene, with probability `exchange_genes` (at
  # least one gene), from another parent, keeping its own for the rest. On
  # a separable problem, where a gene's good value is good whatever the
  # others hold, they take over. Their successes alone do not tell a
  # rotated problem, where an exchange close to its parents succeeds as
  # often but breaks the correlations the axes follow, so the share is also
  # scaled by how little the parents' genes correlate (uncorrelated(): 1
  # for uncorrelated genes, near 0 along a rotated valley) to the power
  # `exchange_power` (bench/README.md, BBOB).
  exchange_share = 0.1,
  exchange_min = 0.02,
  exchange_max = 0.5,
  exchange_genes = 0.5,
  exchange_power = 2,
  # Earlier searches' bests, kept for gene exchanges (up to `archive_max`,
  # the latest first): once a search's own best has not improved for
  # `archive_stall` generations, this share of its exchanges takes one gene
  # (that of its smallest draw) from one of them instead of genes from a
  # parent. A search's parents soon agree on the basin of every gene; on a
  # separable problem each settled search has most genes right, not all the
  # same ones, at the bottoms of their basins, so that one gene taken from
  # it tells whether its basin is better whatever the other genes hold.
  # Taken before the search stalls, they pulled it into the basins of the
  # bests, and the restarts found nothing new (bench/README.md, BBOB).
  archive_max = 20L,
  archive_share = 0.5,
  archive_stall = 2L,
  population_max = 100L,
  population_min = 10L,
  population_generations = 20
)

# The first population's size where the user gives a budget but no size: a
# population that leaves the budget at least `population_generations`
# generations' worth of individuals, between `population_min` and the
# usual `population_max` (bench/population.R measures it against 100).
budget_population <- function(max_evaluations) {
  d <- search_defaults
  as.integer(min(d$population_max,
                 max(d$population_min, floor(max_evaluations / d$population_generations))))
}

# The per-gene unit of the steps: the box width, or the spread of the
# reference data per gene where there is no box. A gene without spread
# falls back to the pooled spread, then to the size of the values, then to
# 1, so that a step never starts at 0.
#
# The built-in squared error weighs every gene alike in the data's own
# units (its curvature is the number of samples for each gene), so its steps
# share one unit, the pooled spread: per-gene units there ended 300
# generations on the example data 0.072% above the optimum against 0.043%.
#
# `largest`, the data's largest value in absolute value (missing ones
# skipped), and `centred`, centred_error() of the data, where the caller has
# them already, each spare a pass over the data.
#
# The pooled spread's square is the mean over the genes that vary of their
# squared deviations from their means, over samples - 1: centred_error()
# over (samples - 1) times those genes, which the built-in fitness's
# optimum is too, so a run takes both from one pass. Data with missing or
# infinite values (whose centred error is not a finite number), and a
# `centred` of NA (a run resumed from a version that pooled the spreads
# gene by gene), take the spreads gene by gene instead.
gene_units <- function(reference_data, lower, upper, pooled = FALSE,
                       largest = NULL, centred = NULL) {
  if (!is.null(lower)) {
    width <- upper - lower
    fallback <- if (any(width > 0)) max(width) else 1
    return(ifelse(width > 0, width, fallback))
  }
  genes <- nrow(reference_data)
  largest <- largest %||% max(-min(reference_data, na.rm = TRUE),
                             max(reference_data, na.rm = TRUE))
  if (!is.finite(largest) || largest == 0) return(rep(1, genes))
  spread <- rep(NA_real_, genes)
  samples <- ncol(reference_data)
  if (pooled && samples > 1L) {
    centred <- centred %||% centred_error(reference_data)
    # Deviations whose squares underflow sum to 0: such data are left to
    # the scaled sums below, as are data whose genes all lack spread.
    if (is.finite(centred) && centred > 0) {
      varying <- genes - as.double(length(constant_genes(reference_data)))
      common <- sqrt(centred / ((samples - 1) * varying))
      if (is.finite(common) && common > 0) return(rep(common, genes))
    }
  }
  if (samples > 1L) {
    # A block of genes at a time, so that the temporaries stay the size of
    # a cache rather than of the data; every sum runs along a gene, so the
    # spreads are those of the whole matrix at once, bit for bit. Without
    # missing values the sums that skip them are the plain ones.
    block <- max(1L, gene_block %/% samples)
    for (first in seq.int(1L, genes, by = block)) {
      rows <- first:min(first + block - 1L, genes)
      x <- reference_data[rows, , drop = FALSE] / largest
      if (anyNA(x)) {
        centred <- x - rowMeans(x, na.rm = TRUE)
        spread[rows] <- largest * sqrt(rowSums(centred^2, na.rm = TRUE) /
                                         pmax(rowSums(!is.na(x)) - 1, 1))
      } else {
        # R squares by x * x, and squares a temporary in its own place: one
        # block-sized temporary the less.
        spread[rows] <- largest * sqrt(rowSums((x - rowMeans(x))^2) / (samples - 1))
      }
    }
    # A gene whose samples are all equal has no spread, though its mean,
    # where R has no extended precision (or over many samples), may round
    # away from its value and leave a trace of one.
    spread[constant_genes(reference_data)] <- 0
    names(spread) <- rownames(reference_data)
  }
  ok <- is.finite(spread) & spread > 0
  common <- if (any(ok)) sqrt(mean(spread[ok]^2)) else
    largest * sqrt(mean((reference_data / largest)^2, na.rm = TRUE))
  if (!is.finite(common) || common == 0) common <- 1
  if (pooled) return(rep(common, genes))
  ifelse(ok, spread, common)
}

# Cells of reference data that gene_units() works on at a time.
gene_block <- 131072L

# The built-in squared error of the data's own centre (each gene's mean over
# its samples): the sum over genes and samples of the squared deviations
# from those means, in one pass of the fitness routine after one of
# rowMeans(). The best possible individual holds those means, so this is
# also the floor no run can go below, the run's optimum.
centred_error <- function(reference_data) {
  centre <- matrix(rowMeans(reference_data), nrow = 1L)
  evaluate_fitness_cpp(as_double_matrix(reference_data), centre)
}

# The genes whose samples all equal their first. Each column is compared
# only for the genes that have not yet differed, which after the first few
# columns are, for most data, none: reading stops there.
constant_genes <- function(reference_data) {
  first <- reference_data[, 1L]
  same <- seq_along(first)
  for (j in seq_len(ncol(reference_data))[-1L]) {
    same <- same[which(reference_data[same, j] == first[same])]
    if (length(same) == 0L) break
  }
  same
}

# Whether a run's steps take the pooled unit: the built-in squared error's
# adaptive steps without a box.
pooled_units <- function(settings) {
  identical(settings$mutation_sd, "adaptive") &&
    identical(settings$fitness, "built-in") && is.null(settings$lower)
}

# `plan`, for a restart, the regime it belongs to and what each regime has
# spent so far (see restart_plan()).
new_search <- function(units, genes, restarts = 0L, plan = NULL) {
  d <- search_defaults
  encoded <- genes <= d$encoding_max_genes && genes > 1L
  search <- list(
    sigma = if (encoded) d$sigma else d$gene_sigma,
    units = units,
    # Until the first parents are seen, the steps' spread is the units'.
    spread = units,
    axes = if (encoded) diag(units, genes),
    covariance = NULL,
    encoded = encoded,
    restarts = as.integer(restarts),
    stall = 0L,
    restart_best = NA_real_,
    # Generations running whose parents agreed in fitness (track_flat()).
    flat = 0L,
    # Few parents start from their spread per gene (learn_spread()).
    spread_start = TRUE,
    differential = search_defaults$differential_share,
    exchange = search_defaults$exchange_share,
    # The first search counts as the large regime's, at its first size.
    plan = plan %||% list(regime = "large", doublings = 0L, started = 0,
                          spent = c(large = 0, small = 0),
                          bests = matrix(0, 0L, length(units)))
  )
  search$first_step <- step_size(search)
  search
}

# Parents that agree in fitness to within rounding for a few generations
# running have settled in one basin (a single generation can be a fluke of
# elites copied over). `parent_fitness` is sorted, best first.
track_flat <- function(search, parent_fitness) {
  spread <- parent_fitness[length(parent_fitness)] - parent_fitness[1L]
  flat <- spread <= search_defaults$flat * abs(parent_fitness[1L])
  search$flat <- if (isTRUE(flat)) (search$flat %||% 0L) + 1L else 0L
  # About what the parents' basin can still give (should_restart()).
  search$parent_spread <- spread
  search
}

# The covariance of the parents and the spread per gene it gives, for a
# search along principal axes (other searches keep their units and follow
# their factor alone), in plain double arithmetic row after row so that
# the result does not depend on the platform's extended precision.
learn_spread <- function(search, parents) {
  if (!search$encoded) return(search)
  mu <- nrow(parents)
  genes <- ncol(parents)
  # Parents with missing genes (from reference data a user's fitness copes
  # with) leave the axes as they were.
  if (mu < 2L || !all(is.finite(parents))) return(search)
  # The sum of the rows one after another, each added to the sum of those
  # before it, as one running sum over the rows laid end to end (each gene
  # `genes` cells after the same gene of the row before): diffinv() adds in
  # plain double arithmetic, where colSums() and cumsum() keep a long double.
  # It starts from -0, which leaves the first row as it is, -0 included.
  sums <- stats::diffinv(as.vector(t(parents)), lag = genes, xi = rep(-0, genes))
  centre <- sums[mu * genes + seq_len(genes)] / mu
  centred <- parents - rep(centre, each = mu)
  # crossprod() fills one triangle from the other: the result is
  # symmetric as it is.
  covariance <- crossprod(centred) / (mu - 1)
  # Fewer parents than genes plus one span fewer directions than the
  # genes: a first covariance taken as it is would have none along the
  # others, the steps would never go there, and the parents bred from them
  # would not show them either, so that a search on a sphere crept along
  # for hundreds of generations before it found them. Their spread per
  # gene starts the blend instead, which the parents' covariances then
  # turn towards their principal axes.
  # (A search saved before this rule, without `spread_start`, goes on as
  # it began.)
  few <- mu <= genes && isTRUE(search$spread_start)
  if (!is.null(search$covariance)) {
    # More genes need more generations of parents for a covariance that
    # shows narrow directions.
    b <- min(search_defaults$blend, search_defaults$blend_genes / genes)
    covariance <- (1 - b) * search$covariance + b * covariance
  } else if (few) {
    covariance <- diag(diag(covariance), genes)
  }
  search$covariance <- covariance
  # The axes follow the blended covariance, which changes by a share of
  # at most 3 / genes a generation: refreshed every genes / refresh_genes
  # generations (genes / refresh_few_genes with few parents, where the
  # decomposition outweighs the rest of a generation), it costs a
  # fraction of a generation at any size.
  age <- (search$age %||% 0L) + 1L
  search$age <- age
  every <- genes %/%
    if (few) search_defaults$refresh_few_genes else search_defaults$refresh_genes
  if (is.null(search$spread_axes) || (age - 1L) %% max(1L, every) == 0L) {
    e <- eigen(covariance, symmetric = TRUE)
    values <- pmax(e$values, 0)
    # Directions without spread keep a trace of the units, so that a
    # population flattened along them can still step out.
    values <- pmax(values, max(values) * 1e-14)
    search$axes <- e$vectors * rep(sqrt(values), each = genes)
    search$spread <- sqrt(pmax(diag(covariance), 0))
    search$spread_axes <- TRUE
  }
  search
}

# The per-gene standard deviations of this generation's steps, capped at
# half the units.
step_sd <- function(search) {
  # Called more than once a generation.
  smaller_of(search$sigma * search$spread, search_defaults$sigma_max * search$units)
}

# The typical step, for the history: the root mean square over genes, of
# `sd` where the caller has step_sd(search) already.
step_size <- function(search, sd = step_sd(search)) {
  # mean.default(): a double vector, nothing to dispatch on.
  sqrt(mean.default(sd^2))
}

# The success rule of a search along principal axes: the share of the rows
# this generation wrote (those mutation moved, `new`) that beat the mark
# their own parents set (`mark`, one per row, see parent_mark()). Above
# `success_target` sigma grows, below it shrinks.
adapt_sigma <- function(search, new, mark, differential = NULL) {
  d <- search_defaults
  if (length(new) == 0L) return(search)
  wins <- new < mark
  if (!is.null(differential)) {
    search <- adapt_differential(search, wins, differential)
    wins <- wins[differential == 0L]
    if (length(wins) == 0L) return(search)
  }
  success <- sum(wins, na.rm = TRUE) / length(wins)
  sigma <- search$sigma * exp((success - d$success_target) /
                                (d$damping * (1 - d$success_target)))
  search$sigma <- min(sigma, 1e6)
  search
}

# The share of each kind of differential move follows its success rate
# against that of the steps along the axes: it moves towards the share of
# all successes that the kind would win at equal numbers. `kind`, per row:
# 0 (or FALSE) a step along the axes, 1 (or TRUE) a differential move, 2 a
# gene exchange.
adapt_differential <- function(search, wins, kind) {
  d <- search_defaults
  # Each kind's rate of success, (successes + 0.5) / (rows + 1), for the
  # three kinds at once: 0.5 for a kind without rows. Runs every generation.
  kind <- as.integer(kind) + 1L
  rows <- tabulate(kind, 3L)
  rate <- (tabulate(kind[which(wins)], 3L) + 0.5) / (rows + 1)
  b <- rate[1L]
  r <- d$differential_rate
  share <- (1 - r) * (search$differential %||% d$differential_share) +
    r * rate[2L] / (rate[2L] + b)
  search$differential <- min(max(share, d$differential_min), d$differential_max)
  if (rows[3L] > 0L) {
    share <- (1 - r) * (search$exchange %||% d$exchange_share) +
      r * rate[3L] / (rate[3L] + b)
    search$exchange <- min(max(share, d$exchange_min), d$exchange_max)
  }
  search
}

# Which offspring make differential moves and gene exchanges, and from
# which parents: the first rows (crossover's rows are alike), each a move
# of its own first parent (the base), along the difference of the two
# parents crossover draws for another offspring row or with genes from
# the first of them, so that no draw is added for the choice of parents.
# Each is judged against the mark of its own pair, as the other rows are,
# so that the kinds of move compete on equal terms. Differences of
# `parents` parents span at most parents - 1 directions: with fewer than
# the genes, differential moves would fold the population into a
# subspace, and none are made; an exchange only recombines the parents'
# genes, and is made whatever their number. `rows` make differential
# moves, `exchange` (the rows after them) gene exchanges.
differential_plan <- function(search, pairs, parents) {
  d <- search_defaults
  n <- nrow(pairs)
  half <- n %/% 2L
  k <- if (parents > length(search$units)) {
    as.integer(min(floor((search$differential %||% 0) * n), half))
  } else {
    0L
  }
  share <- (search$exchange %||% 0) * uncorrelated(search$covariance)^d$exchange_power
  m <- as.integer(min(floor(share * n), half - k))
  if (k + m < 1L) return(NULL)
  rows <- seq_len(k + m)
  plan <- list(rows = seq_len(k), exchange = k + seq_len(m), base = pairs[rows, 1L],
               a = pairs[k + m + rows, 1L], b = pairs[k + m + rows, 2L],
               factor = d$differential_factor, genes = d$exchange_genes)
  bests <- search$plan$bests
  n_bests <- if (is.null(bests)) 0L else nrow(bests)
  archived <- as.integer(floor(d$archive_share * m))
  if (n_bests > 0L && archived > 0L && search$stall >= d$archive_stall) {
    # The last exchanges take from an earlier best: which one, from the
    # second parent crossover drew for the row, so that no draw is added.
    last <- m - archived + seq_len(archived)
    plan$archive <- last
    plan$bests <- bests[(plan$b[k + last] - 1L) %% n_bests + 1L, , drop = FALSE]
  }
  plan
}

# How little the genes of the parents' covariance are correlated: the
# geometric mean of the eigenvalues of their correlation matrix (its
# determinant to the power 1 / genes), 1 where they are uncorrelated, near 0
# where the parents lie along a rotated valley. Genes without spread (on a
# bound, say) are left out: they correlate with nothing.
uncorrelated <- function(covariance) {
  if (is.null(covariance)) return(1)
  # Runs every generation, so without diag(), outer() and determinant()'s
  # checks and dispatch; the arithmetic is theirs: each cell over the
  # product of two spreads, one rounding each, and the matrix method.
  n <- nrow(covariance)
  variance <- covariance[seq.int(1L, by = n + 1L, length.out = n)]
  ok <- variance > 0 & is.finite(variance)
  k <- sum(ok)
  if (k < 2L) return(1)
  spread <- sqrt(variance[ok])
  if (k < n) covariance <- covariance[ok, ok, drop = FALSE]
  # tcrossprod() of one column makes each product of two spreads with a
  # single multiplication, as spread * rep(spread, each = k) does, without
  # the replicated vector.
  log_det <- determinant.matrix(covariance / tcrossprod(spread), logarithm = TRUE)
  if (log_det$sign <= 0 || !is.finite(log_det$modulus)) return(0)
  min(1, exp(as.numeric(log_det$modulus) / k))
}

# The kind of move (see adapt_differential()) of the offspring rows
# `source` under a differential plan.
differential_kind <- function(plan, source) {
  kind <- integer(length(source))
  k <- length(plan$rows)
  kind[source <= k] <- 1L
  # The exchange rows are the ones right after the differential rows.
  kind[source > k & source <= k + length(plan$exchange)] <- 2L
  kind
}

# What an offspring must beat to count as a success: the better of its two
# parents, as in the one-fifth rule.
parent_mark <- function(parent_fitness, pairs) {
  smaller_of(parent_fitness[pairs[, 1L]], parent_fitness[pairs[, 2L]])
}

# pmin() of two double vectors of one length, without its checks of its
# arguments, which cost more than the comparison in the rules that run
# every generation. Where y is NA, x is kept; where x is NA, it stays NA.
smaller_of <- function(x, y) {
  smaller <- which(y < x)
  x[smaller] <- y[smaller]
  x
}

# The rule for many genes, where crossover's averaging alone makes most
# offspring beat their parents and a share of successes says little: a
# generation that improved on the search's own best lengthens the steps by
# `gene_grow`, one that did not shortens them by `gene_shrink`, never
# beyond `gene_sigma` of the units nor below `floor` of that.
adapt_factor <- function(search, improved) {
  d <- search_defaults
  search$sigma <- if (improved) {
    min(d$gene_sigma, search$sigma * d$gene_grow)
  } else {
    max(d$gene_sigma * d$floor, search$sigma / d$gene_shrink)
  }
  search
}

# Whether the search has settled for good: its steps are below `floor` of
# the units for every gene (below integer_step_floor for the whole-number
# genes at `integer`), its parents agree in fitness to within rounding, its
# steps have frozen, its own best has not improved for `stall_window()`
# generations, or its own best trails the run's best (`best`) by far more
# than its parents' fitness values are apart.
should_restart <- function(search, genes, size, integer = NULL, best = NA) {
  d <- search_defaults
  floor <- d$floor * search$units * 1.0000001
  if (length(integer) > 0L) floor[integer] <- pmax(floor[integer], integer_step_floor)
  sd <- step_sd(search)
  tiny <- all(sd < floor) ||
    isTRUE(search$flat >= d$flat_generations)
  # Steps shrunk far below where they started that no longer find anything
  # better: the search is frozen, however its best crept before. (The
  # stall, the cheaper test, first: this runs every generation.)
  frozen <- !is.null(search$first_step) &&
    search$stall >= d$frozen_generations &&
    step_size(search, sd) <= d$frozen * search$first_step
  # Two differences of fitness values compared with each other: the same
  # on f + C and a f. Parents in a basin are about as far above its bottom
  # as they are apart, so this search cannot come near the run's best
  # without leaving its basin, which a search that has narrowed down no
  # longer does.
  hopeless <- isTRUE(search$restart_best - best >
                       d$hopeless * (search$parent_spread %||% NA_real_))
  tiny || frozen || hopeless || search$stall >= stall_window(genes)
}

stall_window <- function(genes) {
  search_defaults$stall_base + search_defaults$stall_per_gene * genes
}

# The next restart's regime and population factor, given the search that
# has settled and the run's evaluations so far: the small regime while it
# has spent less than `small_share` of the large one's evaluations, else
# the large one, so that the small one takes about a third of a long run.
#
# `best`, the settled search's best individual, joins the bests kept for
# gene exchanges, where the plan keeps them (searches started before it
# did go on without) and the search makes exchanges (along principal axes).
restart_plan <- function(search, evaluations, best = NULL) {
  plan <- search$plan %||% list(regime = "large", doublings = search$restarts,
                                started = 0, spent = c(large = 0, small = 0))
  if (!is.null(plan$bests) && isTRUE(search$encoded) && length(best) == ncol(plan$bests) &&
      all(is.finite(best))) {
    bests <- rbind(unname(best), plan$bests)
    plan$bests <- bests[seq_len(min(nrow(bests), search_defaults$archive_max)), , drop = FALSE]
  }
  plan$spent[[plan$regime]] <- plan$spent[[plan$regime]] + evaluations - plan$started
  small <- plan$spent[["small"]] < search_defaults$small_share * plan$spent[["large"]]
  plan$regime <- if (small) "small" else "large"
  if (plan$regime == "large") {
    plan$doublings <- min(plan$doublings + 1L, search_defaults$max_doublings)
  }
  plan$started <- evaluations
  plan$factor <- if (plan$regime == "large") 2^plan$doublings else 1
  plan
}

# The best since the search started (the run's first population, or the
# last restart) and the generations since it last improved. Only the order
# of the values counts.
track_stall <- function(search, own_best, genes) {
  if (!is.na(own_best) &&
      (is.na(search$restart_best) || own_best < search$restart_best)) {
    search$restart_best <- own_best
    search$stall <- 0L
  } else {
    search$stall <- search$stall + 1L
  }
  search
}

# What mutate_offspring() needs to step along the principal axes: the axes
# and sigma, lowered where a gene's step would exceed half its units.
encoding_of <- function(search) {
  wanted <- search$sigma * search$spread
  limit <- search_defaults$sigma_max * search$units
  over <- wanted > limit & wanted > 0
  factor <- if (any(over)) min(limit[over] / wanted[over]) else 1
  list(axes = search$axes, sigma = search$sigma * factor)
}
