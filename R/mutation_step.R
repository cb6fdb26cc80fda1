# How long mutation's steps are, gene by gene, and the one call that
# applies them: the policy evolve.R's loop asks for each generation.

# Mutation's compiled routine adds steps of standard deviation 0.1. Another
# step mutates a matrix of negative zeros instead, with exactly the draws it
# would make on the offspring, and adds the scaled steps: a cell the routine
# leaves alone adds -0, which leaves every value as it was (-0 included).
mutation_scale <- function(step) {
  if (all(step == 0.1)) NULL else step / 0.1
}

# Negative zeros of the offspring's shape for mutation to draw steps into,
# kept for the run. (Drawing into a block of rows at a time, which makes the
# same draws, holds a population matrix less, but R's row subsetting and
# assignment made the pass slower than whole matrices' draws, so the
# offspring are mutated whole.)
zeros_for <- function(run, offspring) {
  z <- run$zeros
  if (is.null(z) || !identical(dim(z), dim(offspring))) {
    z <- matrix(-0, nrow(offspring), ncol(offspring))
    run$zeros <- z
  }
  z
}

# The units of the genes, replicated as mutation's steps are laid out, kept
# for the run like the zeros.
unit_rows <- function(run, offspring) {
  u <- run$unit_rows
  if (is.null(u) || length(u) != length(offspring)) {
    u <- rep(run$units, each = nrow(offspring))
    run$unit_rows <- u
  }
  u
}

# The offspring moved by the scaled steps. `encoding`, a search with
# principal axes, turns each row's unit steps into a step along those axes;
# `gene_scale`, the units of the genes laid out as the steps are, scales
# them gene by gene; a box brings the moved genes back into it by the run's
# `box_rule` (see keep_in_box()).
#
# Without axes or differential rows, the steps are scaled and added where
# mutation drew them: a routine's result that no name holds is R's to
# reuse, so the product and the sum take its memory rather than a
# population matrix each, and the box writes its few cells into the sum in
# place. (Bound to a name, or passed to a function, the steps would be
# shared and each operation would allocate.) The arithmetic, and so every
# value, is moved()'s.
mutate_offspring <- function(offspring, rate, scale,
                             zeros = matrix(-0, nrow(offspring), ncol(offspring)),
                             encoding = NULL, lower = NULL, upper = NULL,
                             gene_scale = NULL, box_rule = "reflect",
                             differential = NULL) {
  if (!is.null(encoding) || !is.null(differential)) {
    return(moved(offspring, mutation_cpp(zeros, rate), scale, encoding, lower, upper,
                 gene_scale, box_rule, differential))
  }
  result <- if (is.null(scale)) {
    mutation_cpp(offspring, rate)
  } else if (!is.null(gene_scale)) {
    offspring + mutation_cpp(zeros, rate) * gene_scale * scale
  } else if (length(scale) == 1L) {
    offspring + mutation_cpp(zeros, rate) * scale
  } else {
    offspring + mutation_cpp(zeros, rate) * rep(scale, each = nrow(offspring))
  }
  if (!is.null(lower)) {
    fixes <- box_fixes(result, lower, upper, box_rule, before = offspring, moved = TRUE)
    if (!is.null(fixes)) result[fixes$cells] <- fixes$value
  }
  result
}

moved <- function(offspring, steps, scale, encoding, lower, upper,
                  gene_scale = NULL, box_rule = "reflect", differential = NULL) {
  n <- nrow(offspring)
  result <- if (is.null(scale) && is.null(encoding)) {
    offspring + steps
  } else if (!is.null(encoding)) {
    # Unit steps (the routine's, divided by 0.1) along the principal axes,
    # times sigma. The plan's rows, the first ones, are written over below,
    # so only the others are stepped: each row of the product is the same
    # sums in the same order whatever rows are beside it.
    skip <- length(differential$rows) + length(differential$exchange)
    if (skip == 0L) {
      offspring + (steps %*% t(encoding$axes)) * (encoding$sigma / 0.1)
    } else {
      kept <- seq.int(skip + 1L, length.out = n - skip)
      stepped <- offspring
      stepped[kept, ] <- offspring[kept, , drop = FALSE] +
        (steps[kept, , drop = FALSE] %*% t(encoding$axes)) * (encoding$sigma / 0.1)
      stepped
    }
  } else if (!is.null(gene_scale)) {
    offspring + steps * gene_scale * scale
  } else if (length(scale) == 1L) {
    offspring + steps * scale
  } else {
    offspring + steps * rep(scale, each = n)
  }
  if (!is.null(differential)) {
    # Differential rows: the base parent moved by the factor times the
    # difference of two parents, every gene at once, so that the move lies
    # in the span of the population as the steps along its axes do (moving
    # some genes only, as differential evolution's crossover does, broke a
    # rotated valley's correlations and slowed the axes' learning; see
    # bench/README.md). The box judges the move from the base.
    r <- differential$rows
    p <- differential$parents
    base <- p[differential$base, , drop = FALSE]
    k <- length(r)
    if (k > 0L) {
      result[r, ] <- base[r, , drop = FALSE] + differential$factor *
        (p[differential$a[r], , drop = FALSE] - p[differential$b[r], , drop = FALSE])
    }
    g <- differential$exchange
    if (length(g) > 0L) {
      # Gene exchanges, which recombine what the midpoints of crossover
      # average away: the base takes each gene from the other parent with
      # the plan's probability, and the gene of its smallest draw always,
      # so that every row takes at least one. The values are the parents'
      # own: in the box, and exactly on a bound where a parent is. Their
      # draws come after mutation's.
      rows <- k + seq_along(g)
      u <- matrix(stats::runif(length(g) * ncol(p)), length(g))
      pick <- u < differential$genes
      # The cells of the smallest draws, by their linear index.
      smallest <- seq_along(g) + (max.col(-u, ties.method = "first") - 1L) * length(g)
      pick[smallest] <- TRUE
      donor <- p[differential$a[rows], , drop = FALSE]
      archive <- differential$archive
      if (length(archive) > 0L) {
        # Exchanges with earlier searches' bests, from the same draws: the
        # gene of the smallest draw only.
        donor[archive, ] <- differential$bests
        pick[archive, ] <- FALSE
        pick[smallest[archive]] <- TRUE
      }
      x <- base[rows, , drop = FALSE]
      x[pick] <- donor[pick]
      result[g, ] <- x
    }
    if (!is.null(lower)) offspring[seq_len(k + length(g)), ] <- base
  }
  if (!is.null(lower)) result <- into_box(result, offspring, lower, upper, box_rule)
  result
}

# The moved genes brought back into the box, judged against where they
# stood before the step (see land_on_bounds()); `before` lies in the box,
# so only the cells that moved need a look.
into_box <- function(moved, before, lower, upper, box_rule) {
  fixes <- box_fixes(moved, lower, upper, box_rule, before = before, moved = TRUE)
  if (!is.null(fixes)) moved[fixes$cells] <- fixes$value
  moved
}
