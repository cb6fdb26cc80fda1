# Whole-number genes: the genes named by `integer` are kept on the integer
# grid inside the box. The operators draw as they always do; a gene's value
# is rounded after them (crossover's midpoints and mutation's steps alike,
# to the nearest whole number, halves to even as round() does), so that the
# draws of a run are those of the same run without `integer`.

# The positions of the genes `integer` names, in increasing order, from
# names or positions; integer() for none.
integer_positions <- function(integer, genes, gene_names) {
  if (is.null(integer)) return(integer())
  if (is.logical(integer) && !anyNA(integer) && length(integer) == genes &&
      !is.object(integer)) {
    return(which(integer))
  }
  if (is.character(integer) && !is.object(integer)) {
    if (is.null(gene_names)) {
      velmo_abort(paste0("`integer` names genes, but the genes have no names: ",
                         "give their positions (e.g. `integer = c(1, 3)`), or ",
                         "name the bounds."))
    }
    unknown <- setdiff(integer, gene_names)
    if (anyNA(integer) || length(unknown) > 0L) {
      velmo_abort(sprintf(paste0("`integer` names %s, which %s not among the ",
                                 "genes (%s)."),
                          paste0("\"", unknown, "\"", collapse = ", "),
                          if (length(unknown) == 1L) "is" else "are",
                          paste0("\"", utils::head(gene_names, 6), "\"",
                                 collapse = ", ")))
    }
    return(sort(unique(match(integer, gene_names))))
  }
  ok <- is.numeric(integer) && !is.object(integer) && is.null(dim(integer)) &&
    !anyNA(integer) && all(is.finite(integer)) &&
    all(integer == round(integer)) && all(integer >= 1) && all(integer <= genes)
  if (!ok) {
    abort_arg("integer", sprintf(paste0("`NULL`, the names of genes, their ",
                                        "positions (1 to %d) or one `TRUE` or ",
                                        "`FALSE` per gene"), genes), integer)
  }
  sort(unique(as.integer(integer)))
}

# The box of a run with whole-number genes: their bounds drawn in to the
# nearest whole numbers inside, so that rounding a value in the box never
# leaves it.
integer_box <- function(box, positions) {
  if (length(positions) == 0L || is.null(box)) return(box)
  lower <- ceiling(box$lower[positions])
  upper <- floor(box$upper[positions])
  empty <- which(lower > upper)
  if (length(empty) > 0L) {
    i <- positions[empty[1]]
    velmo_abort(sprintf(paste0("Gene %d%s is a whole number (`integer`), but no ",
                               "whole number lies between its bounds %s and %s."),
                        i, if (!is.null(names(box$lower))) {
                          sprintf(" (\"%s\")", names(box$lower)[i])
                        } else "",
                        format(box$lower[i], digits = 15),
                        format(box$upper[i], digits = 15)))
  }
  box$lower[positions] <- lower
  box$upper[positions] <- upper
  box
}

# Rows of a population with its whole-number genes rounded, in the box
# (which integer_box() has put on the grid).
round_genes <- function(x, positions) {
  if (length(positions) == 0L) return(x)
  x[, positions] <- round(x[, positions, drop = FALSE])
  x
}

# A whole-number gene whose step is this small (in the gene's own units,
# whole numbers) is moved by mutation about once in a million draws: it has
# settled, as a real-valued gene has at the search's floor, and a run of
# whole-number genes only would otherwise go on scoring the same points
# until its best stalls.
integer_step_floor <- 0.1
