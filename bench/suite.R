# The problem suite on which velmo()'s search is tuned and reported, in
# plain R. `bench_suite()` returns a list of problems, each a list of
#   name   e.g. "rastrigin_d10"; function  e.g. "rastrigin"
#   d, lower, upper   the dimension and the box (vectors of length d)
#   f      the objective: a matrix with one individual per row gives one
#          value per row; a plain vector is one individual
#   fopt   the optimum's value (the value at the known optimum, 0 up to
#          rounding after shifting; for the fitting problems the best value
#          known, see below)
#   xopt   the optimum, where it is known
#   split  "tune" (settings may be chosen on it) or "report" (they may not)
#   group  the column of mean ranks it counts in: "d2", "d10" or "d30"
#
# The classic functions follow the definitions of the CEC 2014 and 2017
# benchmark suites, which are stated on [-100, 100]^d: each function is
# shifted to an optimum o drawn uniformly from [-80, 80]^d, scaled as CEC
# scales it (so the box maps onto the function's usual domain, e.g.
# [-5.12, 5.12] for Rastrigin), and, where the function allows it, rotated
# by an orthogonal matrix M: z = M %*% (scale * (x - o)). Uniform draws
# put no coordinate of o at 0 or on a grid point, so no search is helped
# by pulling towards the centre of the box or by rounding. Unlike CEC, no
# function adds a bias (fopt is 0) and none applies CEC's oscillation or
# asymmetry transforms.
#
# o and M come from R's generator under a seed of their own for each
# function and dimension (`suite_seed` + a number per function + d), so the
# suite is the same in every session; the caller's generator is left as it
# was. M is the Q of the QR decomposition of a d x d matrix of standard
# normal deviates, with the signs of its columns set by R's diagonal so
# that it is drawn uniformly among rotations.
#
# The fitting problems are least-squares fits to data made here from known
# parameters plus seeded noise; their best known value is the minimum that
# a local polish (stats::optim, from the generating parameters) reaches,
# computed when the suite is built.

suite_seed <- 20261221L

# Which problems settings may be tuned on: about a third of the functions,
# every dimension of each; the others are for the report only.
tune_functions <- c("sphere", "schwefel_1_2", "rosenbrock", "rastrigin",
                    "double_logistic")

# Runs `code` under set.seed(seed) and leaves the caller's generator as it
# was.
with_seed <- function(seed, code) {
  old <- if (exists(".Random.seed", globalenv(), inherits = FALSE)) {
    get(".Random.seed", globalenv(), inherits = FALSE)
  }
  on.exit(if (is.null(old)) {
    rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", old, envir = globalenv())
  })
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  code
}

random_rotation <- function(d) {
  decomposition <- qr(matrix(stats::rnorm(d * d), d))
  q <- qr.Q(decomposition)
  signs <- sign(diag(qr.R(decomposition)))
  signs[signs == 0] <- 1
  q %*% diag(signs, d)
}

# Every objective takes one individual (a vector) or a population (one
# individual per row) and scores the rows.
as_population <- function(x, d) {
  if (!is.matrix(x)) {
    if (length(x) != d) stop("expected ", d, " values, got ", length(x), call. = FALSE)
    return(matrix(as.double(x), nrow = 1L))
  }
  if (ncol(x) != d) stop("expected ", d, " columns, got ", ncol(x), call. = FALSE)
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# The classic functions of z (one point per row), already shifted, scaled
# and rotated.
base_functions <- list(
  sphere = function(z) rowSums(z^2),
  ellipsoid = function(z) {
    d <- ncol(z)
    weights <- if (d == 1) 1 else 1e6^((seq_len(d) - 1) / (d - 1))
    drop(z^2 %*% weights)
  },
  cigar = function(z) z[, 1]^2 + 1e6 * rowSums(z[, -1, drop = FALSE]^2),
  schwefel_1_2 = function(z) {
    sums <- t(apply(z, 1, cumsum))
    if (ncol(z) == 1) sums <- t(sums)
    rowSums(sums^2)
  },
  rosenbrock = function(z) {
    d <- ncol(z)
    a <- z[, -d, drop = FALSE]
    b <- z[, -1, drop = FALSE]
    rowSums(100 * (a^2 - b)^2 + (a - 1)^2)
  },
  rastrigin = function(z) rowSums(z^2 - 10 * cos(2 * pi * z) + 10),
  schwefel_2_26 = function(z) {
    # CEC 2014's modified Schwefel: coordinates outside [-500, 500] are
    # folded back and penalised, so the function is defined on all of the
    # shifted box.
    d <- ncol(z)
    g <- z * sin(sqrt(abs(z)))
    above <- z > 500
    below <- z < -500
    if (any(above)) {
      folded <- 500 - z[above] %% 500
      g[above] <- folded * sin(sqrt(abs(folded))) - (z[above] - 500)^2 / (10000 * d)
    }
    if (any(below)) {
      folded <- abs(z[below]) %% 500 - 500
      g[below] <- folded * sin(sqrt(abs(folded))) - (z[below] + 500)^2 / (10000 * d)
    }
    418.9828872724338 * d - rowSums(g)
  },
  weierstrass = function(z) {
    a <- 0.5
    b <- 3
    k <- 0:20
    d <- ncol(z)
    total <- numeric(nrow(z))
    for (j in k) {
      total <- total + a^j * rowSums(cos(2 * pi * b^j * (z + 0.5)))
    }
    total - d * sum(a^k * cos(pi * b^k))
  },
  schaffer_f7 = function(z) {
    d <- ncol(z)
    s <- sqrt(z[, -d, drop = FALSE]^2 + z[, -1, drop = FALSE]^2)
    (rowSums(sqrt(s) * (1 + sin(50 * s^0.2)^2)) / (d - 1))^2
  },
  happycat = function(z) {
    d <- ncol(z)
    squares <- rowSums(z^2)
    abs(squares - d)^0.25 + (0.5 * squares + rowSums(z)) / d + 0.5
  },
  ackley = function(z) {
    d <- ncol(z)
    -20 * exp(-0.2 * sqrt(rowSums(z^2) / d)) -
      exp(rowSums(cos(2 * pi * z)) / d) + 20 + exp(1)
  },
  griewank = function(z) {
    product <- rep(1, nrow(z))
    for (j in seq_len(ncol(z))) product <- product * cos(z[, j] / sqrt(j))
    rowSums(z^2) / 4000 - product + 1
  }
)

# How each classic function is placed on [-100, 100]^d: CEC's scale
# factor, whether it is rotated, and a constant added to z after the
# rotation (Rosenbrock's optimum is at z = 1, HappyCat's at z = -1).
classic_setup <- list(
  sphere = list(scale = 1, rotated = FALSE, offset = 0),
  ellipsoid = list(scale = 1, rotated = TRUE, offset = 0),
  cigar = list(scale = 1, rotated = TRUE, offset = 0),
  schwefel_1_2 = list(scale = 1, rotated = FALSE, offset = 0),
  rosenbrock = list(scale = 2.048 / 100, rotated = TRUE, offset = 1),
  rastrigin = list(scale = 5.12 / 100, rotated = TRUE, offset = 0),
  schwefel_2_26 = list(scale = 1000 / 100, rotated = FALSE,
                       offset = 420.9687462275036),
  weierstrass = list(scale = 0.5 / 100, rotated = TRUE, offset = 0),
  schaffer_f7 = list(scale = 1, rotated = TRUE, offset = 0),
  happycat = list(scale = 5 / 100, rotated = TRUE, offset = -1),
  ackley = list(scale = 1, rotated = TRUE, offset = 0),
  griewank = list(scale = 600 / 100, rotated = TRUE, offset = 0)
)

classic_problem <- function(name, d) {
  setup <- classic_setup[[name]]
  number <- match(name, names(classic_setup))
  drawn <- with_seed(suite_seed + 1000L * number + d, {
    shift <- stats::runif(d, -80, 80)
    rotation <- if (setup$rotated) random_rotation(d)
    list(shift = shift, rotation = rotation)
  })
  shift <- drawn$shift
  rotation <- drawn$rotation
  scale <- setup$scale
  offset <- setup$offset
  base <- base_functions[[name]]
  turn <- if (!is.null(rotation)) t(rotation)
  f <- function(x) {
    x <- as_population(x, d)
    z <- (x - rep(shift, each = nrow(x))) * scale
    if (!is.null(turn)) z <- z %*% turn
    base(z + offset)
  }
  list(name = sprintf("%s_d%d", name, d), "function" = name, d = d,
       lower = rep(-100, d), upper = rep(100, d), f = f,
       fopt = f(shift), xopt = shift,
       rotation = if (is.null(rotation)) "none" else "random orthogonal",
       group = sprintf("d%d", d))
}

# Polishes `par` on a least-squares objective and returns the best value
# reached: the best known value of the fit.
polished_value <- function(f, par, lower, upper) {
  value <- f(par)
  for (round in 1:3) {
    fit <- stats::optim(par, function(p) f(p), method = "L-BFGS-B",
                        lower = lower, upper = upper,
                        control = list(maxit = 10000, factr = 1, pgtol = 0))
    par <- fit$par
    fit <- stats::optim(par, function(p) f(p), method = "Nelder-Mead",
                        control = list(maxit = 20000, reltol = 1e-16))
    if (all(fit$par >= lower & fit$par <= upper)) par <- fit$par
    value <- min(value, f(par))
  }
  list(value = value, par = par)
}

# A curve fit by least squares: `curve(p, x)` gives one curve per row of
# parameters `p`; the best value known is a local polish from the truth.
least_squares_problem <- function(name, curve, x, y, truth, lower, upper) {
  d <- length(lower)
  f <- function(p) {
    p <- as_population(p, d)
    residuals <- curve(p, x) - rep(y, each = nrow(p))
    rowSums(residuals^2)
  }
  best <- polished_value(f, truth, lower, upper)
  list(name = name, "function" = name, d = d,
       lower = lower, upper = upper, f = f, fopt = best$value,
       xopt = best$par, rotation = "none", group = "d10")
}

# A seasonal vegetation index over a year (day 0 to 365, every 5 days),
# fitted by a double logistic curve with a linear trend:
#   y(t) = p1 + p2 t + p3 / (1 + exp((p4 - t) / p5)) - p6 / (1 + exp((p7 - t) / p8))
# (base, trend, green-up amplitude, midpoint and width, senescence
# amplitude, midpoint and width). The box is what a user who knows the
# season would set; its scales differ by five orders of magnitude.
double_logistic_problem <- function() {
  t <- seq(0, 365, by = 5)
  truth <- c(0.15, 2e-4, 0.6, 130, 9, 0.55, 280, 14)
  curve <- function(p, t) {
    p[, 1] + outer(p[, 2], t) +
      p[, 3] / (1 + exp(outer(p[, 4], t, `-`) / p[, 5])) -
      p[, 6] / (1 + exp(outer(p[, 7], t, `-`) / p[, 8]))
  }
  y <- with_seed(suite_seed + 1L, {
    drop(curve(matrix(truth, 1), t)) + stats::rnorm(length(t), sd = 0.03)
  })
  lower <- c(0, -1e-3, 0, 0, 1, 0, 0, 1)
  upper <- c(0.5, 1e-3, 1, 365, 50, 1, 365, 50)
  least_squares_problem("double_logistic", curve, t, y, truth, lower, upper)
}

# A spectrum with three overlapping Gaussian peaks on [0, 100], fitted by
# a sum of three Gaussians (amplitude, centre, width each). Relabelling
# the peaks gives six equal optima; one of the peaks is small and sits on
# the flank of another.
gaussian_mixture_problem <- function() {
  x <- seq(0, 100, by = 0.5)
  truth <- c(4, 31.7, 6.2, 2.5, 47.3, 9.5, 0.8, 58.9, 2.1)
  curve <- function(p, x) {
    total <- matrix(0, nrow(p), length(x))
    for (k in 0:2) {
      a <- p[, 3 * k + 1]
      m <- p[, 3 * k + 2]
      s <- p[, 3 * k + 3]
      total <- total + a * exp(-outer(m, x, `-`)^2 / (2 * s^2))
    }
    total
  }
  y <- with_seed(suite_seed + 2L, {
    drop(curve(matrix(truth, 1), x)) + stats::rnorm(length(x), sd = 0.05)
  })
  lower <- rep(c(0, 0, 0.5), 3)
  upper <- rep(c(10, 100, 20), 3)
  least_squares_problem("gaussian_mixture", curve, x, y, truth, lower, upper)
}

# The energy of a cluster of 5 atoms under the Lennard-Jones potential in
# reduced units, 4 (r^-12 - r^-6) summed over pairs; the coordinates of all
# atoms are the 15 parameters, each in [-2, 2]. The global minimum, a
# trigonal bipyramid, is -9.103852 (Cambridge Cluster Database); the
# energy is invariant under translations, rotations and relabelling.
lennard_jones_problem <- function(atoms = 5L) {
  d <- 3L * atoms
  pairs <- utils::combn(atoms, 2)
  f <- function(x) {
    x <- as_population(x, d)
    energy <- numeric(nrow(x))
    for (k in seq_len(ncol(pairs))) {
      i <- 3L * (pairs[1, k] - 1L) + 1:3
      j <- 3L * (pairs[2, k] - 1L) + 1:3
      r2 <- pmax(rowSums((x[, i, drop = FALSE] - x[, j, drop = FALSE])^2), 1e-12)
      inverse6 <- 1 / r2^3
      energy <- energy + 4 * (inverse6^2 - inverse6)
    }
    energy
  }
  list(name = sprintf("lennard_jones_%d", atoms), "function" = "lennard_jones",
       d = d, lower = rep(-2, d), upper = rep(2, d), f = f,
       fopt = c(`4` = -6, `5` = -9.103852415707552, `6` = -12.712062)[[as.character(atoms)]],
       xopt = NULL, rotation = "none", group = "d10")
}

# The whole suite: every classic function at every dimension of `dims`,
# then the fitting problems.
bench_suite <- function(dims = c(2L, 10L, 30L), fitting = TRUE) {
  problems <- list()
  for (d in dims) {
    for (name in names(classic_setup)) {
      problems[[length(problems) + 1L]] <- classic_problem(name, as.integer(d))
    }
  }
  if (fitting) {
    problems <- c(problems, list(double_logistic_problem(),
                                 gaussian_mixture_problem(),
                                 lennard_jones_problem()))
  }
  problems <- lapply(problems, function(problem) {
    problem$split <- if (problem[["function"]] %in% tune_functions) "tune" else "report"
    problem
  })
  names(problems) <- vapply(problems, `[[`, character(1), "name")
  problems
}

# One line per problem, for the README.
suite_table <- function(problems) {
  data.frame(
    problem = names(problems),
    d = vapply(problems, `[[`, integer(1), "d"),
    box = vapply(problems, function(p) {
      if (length(unique(p$lower)) == 1 && length(unique(p$upper)) == 1) {
        sprintf("[%g, %g]^d", p$lower[1], p$upper[1])
      } else {
        "per parameter"
      }
    }, character(1)),
    rotation = vapply(problems, `[[`, character(1), "rotation"),
    fopt = vapply(problems, `[[`, numeric(1), "fopt"),
    split = vapply(problems, `[[`, character(1), "split"),
    row.names = NULL
  )
}
