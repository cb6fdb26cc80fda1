# The search box: bounds per gene that no individual the fitness sees, and
# no result, ever leaves.
#
# Crossover's midpoints of two points in a box lie in it, so only the first
# population and mutation's steps can leave it. The first population is
# drawn in two steps, both from R's generator: a pool of `samples` points
# uniform in the box (one runif() per gene and point, gene by gene), from
# which initialize_population() then draws each gene of each individual,
# exactly as it draws from reference data. Steps that leave the box are
# folded back into it (see keep_in_box()).

# A genes x samples matrix of uniform points in the box, the pool the
# initialisation routine samples from. Rounding in lower + width * u can
# land an ulp beyond the upper bound, so the values are clamped as well.
box_pool <- function(lower, upper, samples) {
  genes <- length(lower)
  u <- matrix(stats::runif(genes * samples), genes, samples)
  pool <- lower + (upper - lower) * u
  pool <- pmin(pmax(pool, lower), upper)
  dimnames(pool) <- list(names(lower), NULL)
  pool
}

# Brings every cell of `x` (individuals in rows) that lies outside the box
# back into it; cells inside are left bit for bit as they are. A cell beyond
# a bound is reflected at it, and at the other bound again if need be (the
# box is folded with period twice its width), so a long step lands somewhere
# inside rather than piling up on the bound; a gene whose bounds are equal is
# fixed at them. The measured alternative, clamping to the bound crossed
# (rule = "clamp"), ended closer to the optimum on fewer of the shifted
# objectives (3 of 11 against 6, bench/README.md) and piles individuals up
# on the bounds.
#
# `rule` is a value: a run reads it once (box_rule()) and keeps it with its
# settings, so that a resumed run folds as it did. `cells`, the positions in
# `x` (as which() gives them) of the only cells that can lie outside, the
# ones mutation moved, limits the work to those: crossover's midpoints stay
# in the box, so the rest need no look. Either way the check is one
# vectorised pass, and only the cells outside are then folded. `before`,
# the cells' values before the step that moved them, lets a reflecting box
# land a cell on the bound it crossed when the step overshot that bound by
# at least as much as the cell stood from it (see land_on_bounds()).
keep_in_box <- function(x, lower, upper, rule = box_rule(), cells = NULL,
                        before = NULL) {
  fixes <- box_fixes(x, lower, upper, rule, cells, before)
  if (!is.null(fixes)) x[fixes$cells] <- fixes$value
  x
}

# What keep_in_box() writes: `cells`, the positions of the cells of `x`
# outside the box, and `value`, theirs once brought in; NULL if every cell
# lies inside. A caller holding the only reference to `x` writes them in
# place, where keep_in_box(), handed `x` as an argument, writes into a copy.
# `moved = TRUE` says that `x` is `before` moved by a step and that
# `before` lies in the box, so that only the cells that differ from it need
# a look; they are found only where bounds per cell would cost more.
box_fixes <- function(x, lower, upper, rule = box_rule(), cells = NULL,
                      before = NULL, moved = FALSE) {
  rows <- nrow(x)
  if (rows == 0L || length(x) == 0L || length(cells) == 0L && !is.null(cells)) {
    return(NULL)
  }
  # In most generations no cell leaves the box: the least and the largest
  # value, found without allocating, tell so before any cell is compared
  # with its bounds. (A NaN or NA makes them NA: the cells are looked at.)
  v <- if (is.null(cells)) x else x[cells]
  least <- min(v)
  most <- max(v)
  if (!is.na(least) && !is.na(most) && least >= max(lower) && most <= min(upper)) {
    return(NULL)
  }
  # One pair of bounds for every gene (the usual box) is compared as two
  # numbers, without a bound per cell; bit for bit the same, so that a
  # bound of -0 beside 0 keeps its sign.
  same <- all_alike(lower) && all_alike(upper)
  if (moved && !same && is.null(cells)) {
    cells <- moved_cells(x, before)
    if (length(cells) == 0L && !is.null(cells)) return(NULL)
    if (!is.null(cells)) v <- x[cells]
  }
  if (is.null(cells)) {
    if (same) {
      lo <- lower[1L]
      hi <- upper[1L]
    } else {
      # rep.int() with a count per gene makes the same bounds per cell as
      # rep(each =) in about half the time.
      each <- rep.int(rows, length(lower))
      lo <- rep.int(unname(lower), each)
      hi <- rep.int(unname(upper), each)
    }
    out <- outside(x, lo, hi)
  } else {
    if (same) {
      lo <- lower[1L]
      hi <- upper[1L]
    } else {
      gene <- (cells - 1L) %/% rows + 1L
      lo <- lower[gene]
      hi <- upper[gene]
    }
    keep <- outside(v, lo, hi)
    out <- cells[keep]
    if (!same) {
      lo <- lo[keep]
      hi <- hi[keep]
    }
  }
  if (length(out) == 0L) return(NULL)
  if (same) {
    lo <- rep(lo, length(out))
    hi <- rep(hi, length(out))
  } else if (is.null(cells)) {
    lo <- lo[out]
    hi <- hi[out]
  }
  v <- x[out]
  if (!is.null(before) && identical(rule, "reflect")) {
    landed <- land_on_bounds(v, before[out], lo, hi)
    if (any(landed$on)) {
      v[landed$on] <- landed$value[landed$on]
      folded <- !landed$on
      v[folded] <- fold_into(v[folded], lo[folded], hi[folded], rule)
      return(list(cells = out, value = v))
    }
  }
  list(cells = out, value = fold_into(v, lo, hi, rule))
}

# The positions of the cells of `v` below `l`, above `h` or NaN, in no
# particular order (each cell is brought in on its own). One which() per
# side costs less than combining the comparisons with `|`, which must
# weigh NA; a NaN fails both comparisons, and the scan for one costs no
# allocation and almost never finds any.
outside <- function(v, l, h) {
  out <- c(which(v < l), which(v > h))
  if (anyNA(v)) out <- c(out, which(is.nan(v)))
  out
}

# The positions of the cells of `x` that differ from `before`, the only
# ones a step can have taken out of the box when `before` lies in it; NULL
# (every cell looked at) where either holds NA or NaN, which compares as
# neither equal nor unequal.
moved_cells <- function(x, before) {
  if (anyNA(x) || anyNA(before)) return(NULL)
  which(x != before)
}

# Which of the cells `v` outside [l, h] a step took beyond a bound by more
# than they stood from it (`b`, their values before the step), and that
# bound. Reflected, such a step would land farther from the bound than it
# started, so an optimum on a bound (or a corner of the box) could be
# approached but never reached; landed, it is reached exactly, and
# crossover's midpoints of parents on it stay on it. A cell stepping a
# little past a bound, as one searching near an optimum inside the box
# does, is still reflected and piles nothing up on the bound. A NaN lands
# nowhere.
land_on_bounds <- function(v, b, l, h) {
  high <- v > h & v - h >= h - b
  low <- v < l & l - v >= b - l
  high <- !is.na(high) & high
  low <- !is.na(low) & low
  list(on = high | low, value = ifelse(high, h, l))
}

all_alike <- function(x) {
  x <- unname(x)
  identical(x, rep(x[1L], length(x)), num.eq = FALSE)
}

# The values `v` brought into [l, h] by `rule`, element by element.
fold_into <- function(v, l, h, rule) {
  # A NaN gene (from a step that overflowed) has no place in the box; its
  # lower bound is as good as any.
  nan <- is.nan(v)
  v[nan] <- l[nan]
  if (rule == "clamp") return(pmin(pmax(v, l), h))
  width <- h - l
  # Past 2^50 box widths the fold would keep no precision; such a step
  # says only which side it left by, so it lands on that bound.
  far <- !(abs(v - l) <= 2^50 * width)
  near <- !far
  w <- width[near]
  y <- (v[near] - l[near]) %% (2 * w)
  y <- ifelse(y > w, 2 * w - y, y)
  v[near] <- l[near] + y
  v[far] <- ifelse(v[far] > h[far], h[far], l[far])
  # Rounding may carry a folded value an ulp past a bound.
  pmin(pmax(v, l), h)
}

box_rules <- c("reflect", "clamp")

# The option is read when a run starts (velmo() keeps it in the run's
# settings); a resumed run's stored rule is checked with `rule` given.
box_rule <- function(rule = getOption("velmo.box_rule", "reflect")) {
  if (!is.character(rule) || length(rule) != 1L || !rule %in% box_rules) {
    velmo_abort(sprintf(paste0("Option `velmo.box_rule` must be one of %s, ",
                               "not %s; `options(velmo.box_rule = NULL)` ",
                               "restores the default."),
                        paste0("\"", box_rules, "\"", collapse = " or "),
                        describe_value(rule)))
  }
  rule
}

# The first cell of a population outside the box, described for an error
# message, or NULL if every cell lies inside.
outside_box <- function(x, lower, upper) {
  rows <- nrow(x)
  lo <- rep(lower, each = rows)
  hi <- rep(upper, each = rows)
  out <- which(!(x >= lo & x <= hi))
  if (length(out) == 0L) return(NULL)
  i <- out[1]
  row <- (i - 1L) %% rows + 1L
  gene <- (i - 1L) %/% rows + 1L
  sprintf("row %d, gene %d holds %s, outside [%s, %s]", row, gene,
          format(x[i], digits = 15), format(lower[gene], digits = 15),
          format(upper[gene], digits = 15))
}
