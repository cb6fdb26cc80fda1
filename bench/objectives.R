# velmo() with its default settings, on its box, against GA and DEoptim with
# theirs: standard test functions shifted off the centre of their box, and
# an 8-parameter curve fit by least squares. Every contender gets the same
# number of evaluations of the objective, counted by one wrapper that also
# counts the points it was given outside the box.
#
# GA and DEoptim are benchmark peers only, never dependencies: install them
# into a private library and put that on R_LIBS, e.g.
#   Rscript -e 'install.packages(c("GA", "DEoptim"), lib = "/tmp/lib-bench")'
#   R_LIBS=/tmp/lib-bench Rscript bench/objectives.R
# Run from the package root after installing Velmo.
suppressPackageStartupMessages(library(Velmo))
for (peer in c("GA", "DEoptim")) {
  if (!requireNamespace(peer, quietly = TRUE)) {
    stop(peer, " is not installed: see the comment at the top of ",
         "bench/objectives.R", call. = FALSE)
  }
}
if (!all(c("lower", "upper", "max_evaluations") %in% names(formals(velmo)))) {
  stop("bench/objectives.R needs a velmo() with the `lower`, `upper` and ",
       "`max_evaluations` arguments: install the current Velmo first.",
       call. = FALSE)
}
source(file.path("bench", "report.R"))

dims <- c(10L, 30L)
seeds <- 1:20
cores <- min(4L, parallel::detectCores())
# DEoptim's own default run: a population of 10 per dimension, scored once
# at the start and once in each of its iterations (199 here).
budget_per_dimension <- 2000L

# Each objective scores a matrix with one point per row, so velmo() scores
# the rows of a generation in one call; the peers pass one point at a time.
standard <- list(
  sphere = list(lower = -5.12, upper = 5.12, f = function(x) rowSums(x^2)),
  Rosenbrock = list(lower = -5, upper = 10, f = function(x) {
    d <- ncol(x)
    a <- x[, -d, drop = FALSE] + 1
    b <- x[, -1, drop = FALSE] + 1
    rowSums(100 * (b - a^2)^2 + (1 - a)^2)
  }),
  Rastrigin = list(lower = -5.12, upper = 5.12, f = function(x) {
    10 * ncol(x) + rowSums(x^2 - 10 * cos(2 * pi * x))
  }),
  Ackley = list(lower = -32.768, upper = 32.768, f = function(x) {
    d <- ncol(x)
    -20 * exp(-0.2 * sqrt(rowSums(x^2) / d)) -
      exp(rowSums(cos(2 * pi * x)) / d) + 20 + exp(1)
  }),
  Griewank = list(lower = -600, upper = 600, f = function(x) {
    product <- rep(1, nrow(x))
    for (j in seq_len(ncol(x))) product <- product * cos(x[, j] / sqrt(j))
    1 + rowSums(x^2) / 4000 - product
  })
)
# Rosenbrock above is written with its optimum at 0 (it is usually at 1),
# like the others, so that every function's optimum is at its shift.

# The shifts: one vector per function, uniform within 60% of the box's
# half-width around the box's centre, drawn from seed 19 in the order of
# the list; the first d values serve in d dimensions. The optimum is then at
# centre + shift, value 0, away from the centre and from any symmetric
# point of the functions' grids of local minima.
set.seed(19)
shifts <- lapply(standard, function(o) {
  centre <- (o$lower + o$upper) / 2
  centre + stats::runif(max(dims), -0.6, 0.6) * (o$upper - o$lower) / 2
})
problems <- list()
for (name in names(standard)) {
  for (d in dims) {
    local({
      f <- standard[[name]]$f
      shift <- shifts[[name]][seq_len(d)]
      problems[[sprintf("%s %d", name, d)]] <<- list(
        name = name, d = d,
        lower = rep(standard[[name]]$lower, d),
        upper = rep(standard[[name]]$upper, d),
        f = function(x) f(sweep(x, 2L, shift)),
        budget = budget_per_dimension * d, optimum = 0
      )
    })
  }
}

# The curve fit: a double logistic (a rise and a fall over a year, on a
# linear trend) fitted by least squares to 92 points made with seed 2019.
# Its bounds keep the widths positive, where the model is defined, and the
# trend non-negative, where the data's best fit lies on the bound.
curve_model <- function(p, t) {
  p[, 1] + p[, 2] %o% t + p[, 3] / (1 + exp(-outer(-p[, 4], t, `+`) / p[, 5])) -
    p[, 6] / (1 + exp(-outer(-p[, 7], t, `+`) / p[, 8]))
}
curve_truth <- c(base = 0.2, trend = -0.0004, rise = 0.6, rise_day = 125,
                 rise_width = 9, fall = 0.55, fall_day = 275, fall_width = 14)
curve_lower <- c(base = 0, trend = 0, rise = 0, rise_day = 1, rise_width = 1,
                 fall = 0, fall_day = 1, fall_width = 1)
curve_upper <- c(base = 1, trend = 0.002, rise = 1, rise_day = 365,
                 rise_width = 60, fall = 1, fall_day = 365, fall_width = 60)
curve_t <- seq(1, 365, by = 4)
set.seed(2019)
curve_y <- drop(curve_model(t(curve_truth), curve_t)) +
  stats::rnorm(length(curve_t), sd = 0.03)
curve_sse <- function(x) {
  rowSums((rep(curve_y, each = nrow(x)) - curve_model(x, curve_t))^2)
}
# The best known sum of squares: L-BFGS-B from many uniform starts in the
# box (seed 1), and then from the best point of every run below.
polish <- function(start) {
  fit <- stats::optim(start, function(p) curve_sse(matrix(p, nrow = 1L)),
                      method = "L-BFGS-B", lower = curve_lower, upper = curve_upper,
                      control = list(maxit = 2000, factr = 1,
                                     parscale = curve_upper - curve_lower))
  fit$value
}
curve_starts <- 400L
set.seed(1)
starts <- lapply(seq_len(curve_starts), function(i) {
  stats::runif(8, curve_lower, curve_upper)
})
polished <- unlist(parallel::mclapply(starts, function(s) {
  tryCatch(polish(s), error = function(e) Inf)
}, mc.cores = cores))
problems[["curve fit 8"]] <- list(
  name = "double-logistic curve fit", d = 8L, lower = curve_lower,
  upper = curve_upper, f = curve_sse, budget = 20000L, optimum = min(polished)
)

# The one wrapper every contender calls: it takes a point or a matrix of
# points (one per row), counts them, keeps the best value among the first
# `n` and counts those of them outside the box.
counted <- function(problem) {
  n <- problem$budget
  calls <- 0
  best <- Inf
  best_point <- NULL
  outside <- 0
  list(
    fn = function(x) {
      if (!is.matrix(x)) x <- matrix(x, nrow = 1L)
      values <- problem$f(x)
      seen <- seq_len(nrow(x)) + calls <= n
      calls <<- calls + nrow(x)
      if (any(seen)) {
        off <- x[seen, , drop = FALSE] < rep(problem$lower, each = sum(seen)) |
          x[seen, , drop = FALSE] > rep(problem$upper, each = sum(seen))
        outside <<- outside + sum(rowSums(off) > 0)
        i <- which.min(values[seen])
        if (length(i) == 1L && values[seen][i] < best) {
          best <<- values[seen][i]
          best_point <<- x[seen, , drop = FALSE][i, ]
        }
      }
      values
    },
    result = function() list(best = best, calls = calls, outside = outside,
                             point = best_point)
  )
}

velmo_on_box <- function(problem, seed) {
  count <- counted(problem)
  set.seed(seed)
  fit <- velmo(fitness = count$fn, lower = problem$lower, upper = problem$upper,
               max_evaluations = problem$budget, generations = Inf,
               progress = FALSE)
  result <- count$result()
  box <- function(x) sum(x < problem$lower | x > problem$upper)
  # The result, too, must lie in the box.
  result$outside_result <- box(fit$best) +
    sum(t(fit$population) < problem$lower | t(fit$population) > problem$upper)
  stopifnot(fit$evaluations == result$calls, fit$best_fitness == result$best)
  # The adaptive step's last value against its cap, half the box's width
  # (both the root mean square over genes).
  cap <- 0.5 * sqrt(mean((problem$upper - problem$lower)^2))
  result$step <- utils::tail(fit$history$step, 1) / cap
  result$restarts <- sum(fit$history$restart)
  result
}

run_ga <- function(problem, seed) {
  count <- counted(problem)
  # GA's default population is 50, and it scores at most that many points
  # per iteration: 1.4 times the budget's worth of iterations is enough.
  GA::ga(type = "real-valued", fitness = function(x) -count$fn(x),
         lower = problem$lower, upper = problem$upper,
         maxiter = ceiling(1.4 * problem$budget / 50), monitor = FALSE,
         seed = seed)
  count$result()
}

run_deoptim <- function(problem, seed) {
  count <- counted(problem)
  set.seed(seed)
  population_size <- 10L * problem$d
  DEoptim::DEoptim(count$fn, lower = problem$lower, upper = problem$upper,
                   control = DEoptim::DEoptim.control(
                     itermax = ceiling(problem$budget / population_size) - 1,
                     trace = FALSE))
  count$result()
}

contenders <- list(velmo = velmo_on_box, GA = run_ga, DEoptim = run_deoptim)
jobs <- expand.grid(contender = names(contenders), problem = names(problems),
                    seed = seeds, stringsAsFactors = FALSE)
jobs$d <- vapply(problems[jobs$problem], `[[`, integer(1), "d")
# The slow peers first, so that the cores stay busy to the end.
jobs <- jobs[order(jobs$contender != "GA", -jobs$d), ]
started <- proc.time()[["elapsed"]]
results <- parallel::mclapply(seq_len(nrow(jobs)), function(i) {
  job <- jobs[i, ]
  contenders[[job$contender]](problems[[job$problem]], job$seed)
}, mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(results, inherits, logical(1), "try-error")
if (any(failed)) stop(results[[which(failed)[1]]], call. = FALSE)
elapsed <- proc.time()[["elapsed"]] - started
jobs$best <- vapply(results, `[[`, numeric(1), "best")
jobs$calls <- vapply(results, `[[`, numeric(1), "calls")
jobs$outside <- vapply(results, `[[`, numeric(1), "outside")
jobs$outside_result <- vapply(results, function(r) {
  if (is.null(r$outside_result)) 0 else r$outside_result
}, numeric(1))
jobs$step <- vapply(results, function(r) if (is.null(r$step)) NA_real_ else r$step, numeric(1))
jobs$restarts <- vapply(results, function(r) if (is.null(r$restarts)) NA_real_ else r$restarts, numeric(1))
budgets <- vapply(problems[jobs$problem], `[[`, numeric(1), "budget")
# The peers see the whole budget (and GA a little more, not counted);
# velmo() never exceeds it and stops before a generation that could.
stopifnot(all(jobs$calls[jobs$contender != "velmo"] >= budgets[jobs$contender != "velmo"]),
          all(jobs$calls[jobs$contender == "velmo"] <= budgets[jobs$contender == "velmo"]))

# The curve fit's best known value, improved by polishing every run's best.
curve <- jobs$problem == "curve fit 8"
repolished <- unlist(parallel::mclapply(results[curve], function(r) {
  tryCatch(polish(pmin(pmax(r$point, curve_lower), curve_upper)), error = function(e) Inf)
}, mc.cores = cores))
curve_best <- min(problems[["curve fit 8"]]$optimum, repolished, jobs$best[curve])
from_starts <- problems[["curve fit 8"]]$optimum
problems[["curve fit 8"]]$optimum <- curve_best

summary_of <- function(contender, problem, p) {
  keep <- jobs$contender == contender & jobs$problem == problem
  stats::quantile(jobs$best[keep], p, names = FALSE)
}
table <- data.frame(problem = names(problems))
for (contender in names(contenders)) {
  table[[contender]] <- vapply(table$problem, summary_of, numeric(1),
                               contender = contender, p = 0.5)
  table[[paste(contender, "q1")]] <- vapply(table$problem, summary_of, numeric(1),
                                            contender = contender, p = 0.25)
  table[[paste(contender, "q3")]] <- vapply(table$problem, summary_of, numeric(1),
                                            contender = contender, p = 0.75)
}
wins_ga <- table$velmo <= table$GA
wins_de <- table$velmo <= table$DEoptim
outside_of <- function(contender) {
  vapply(table$problem, function(p) {
    sum(jobs$outside[jobs$contender == contender & jobs$problem == p])
  }, numeric(1))
}
velmo_used <- vapply(table$problem, function(p) {
  keep <- jobs$contender == "velmo" & jobs$problem == p
  mean(jobs$calls[keep]) / problems[[p]]$budget
}, numeric(1))

velmo_median <- function(column) {
  vapply(table$problem, function(p) {
    stats::median(jobs[[column]][jobs$contender == "velmo" & jobs$problem == p])
  }, numeric(1))
}
num <- function(x) format_number(x)
span <- function(contender) {
  paste(num(table[[paste(contender, "q1")]]), "to", num(table[[paste(contender, "q3")]]))
}
is_curve <- table$problem == "curve fit 8"
shown <- data.frame(
  problem = ifelse(is_curve, "curve fit", sub(" [0-9]+$", "", table$problem)),
  d = vapply(problems[table$problem], `[[`, integer(1), "d"),
  evaluations = format(vapply(problems[table$problem], `[[`, numeric(1), "budget"),
                       big.mark = ","),
  `velmo()` = num(table$velmo),
  `velmo() quartiles` = span("velmo"),
  GA = num(table$GA),
  `GA quartiles` = span("GA"),
  DEoptim = num(table$DEoptim),
  `DEoptim quartiles` = span("DEoptim"),
  `velmo() <= GA` = ifelse(wins_ga, "yes", "no"),
  `velmo() <= DEoptim` = ifelse(wins_de, "yes", "no"),
  `outside: velmo(), GA, DEoptim` = paste(outside_of("velmo"), outside_of("GA"),
                                          outside_of("DEoptim"), sep = ", "),
  `velmo() budget used` = format_percent(velmo_used, 1),
  `velmo() last step / cap` = format_number(velmo_median("step"), 2),
  `velmo() restarts` = format_number(velmo_median("restarts"), 2),
  check.names = FALSE
)
print(shown, row.names = FALSE)
cat(sprintf(paste("velmo() at least as good as GA on %d of %d problems, as DEoptim",
                  "on %d; curve fit best known %.10g; %.0f s\n"),
            sum(wins_ga), nrow(table), sum(wins_de), curve_best, elapsed))

curve_gap <- function(contender, p = 0.5) {
  value <- summary_of(sub("()", "", contender, fixed = TRUE), "curve fit 8", p)
  format_number((value - curve_best) / curve_best, 2)
}
gaps <- function(contender) {
  sprintf("%s's %s (quartiles %s to %s)", contender, curve_gap(contender),
          curve_gap(contender, 0.25), curve_gap(contender, 0.75))
}
shift_lines <- vapply(names(standard), function(name) {
  sprintf("%s: %s", name, paste(formatC(shifts[[name]][1:10], digits = 3, format = "g"), collapse = ", "))
}, character(1))
boxes <- vapply(names(standard), function(name) {
  sprintf("%s [%s, %s]", name, format(standard[[name]]$lower),
          format(standard[[name]]$upper))
}, character(1))
at_cap <- velmo_median("step") > 0.99
missed <- shown$problem[!(wins_ga & wins_de)]
missed_d <- shown$d[!(wins_ga & wins_de)]
# The box's rule for steps that leave it: reflection (the default) against
# clamping to the bound, velmo() alone on the same problems and seeds.
clamped <- unlist(parallel::mclapply(seq_len(nrow(jobs)), function(i) {
  job <- jobs[i, ]
  if (job$contender != "velmo") return(NA_real_)
  options(velmo.box_rule = "clamp")
  velmo_on_box(problems[[job$problem]], job$seed)$best
}, mc.cores = cores, mc.preschedule = FALSE))
rules <- data.frame(
  problem = shown$problem, d = shown$d,
  reflect = num(table$velmo),
  clamp = num(vapply(table$problem, function(p) {
    stats::median(clamped[jobs$contender == "velmo" & jobs$problem == p])
  }, numeric(1))),
  check.names = FALSE
)
print(rules, row.names = FALSE)

write_section("objectives", c(
  "## Objectives in a box against GA and DEoptim",
  "",
  sprintf(paste(
    "`Rscript bench/objectives.R` (with GA %s and DEoptim %s in a private",
    "library). Median best value (lower is better) over seeds %d to %d of",
    "each problem, with the 25%% and 75%% points. Every contender runs with",
    "its defaults on the same box and gets the same number of evaluations of",
    "the objective, counted by one wrapper that every contender calls: the",
    "best value is the best among the first evaluations up to the budget,",
    "and `outside` counts the points among them, over all seeds, that lay",
    "outside the box. `velmo()`: `velmo(fitness = f, lower =, upper =,",
    "max_evaluations = budget, generations = Inf)`, the objective vectorised",
    "over the rows it is given; it never exceeds the budget and stops before",
    "a generation that could (`budget used`, the mean share it scored); its",
    "best individual and final population were checked to lie in the box.",
    "`last step / cap` is the median over seeds of velmo()'s adaptive step",
    "in its last generation (the history's `step`, a root mean square over",
    "genes) over the step's cap, half the box's width; `restarts` the median",
    "number of restarts.",
    "GA: `GA::ga(type = \"real-valued\")`, maximising the negated objective,",
    "population 50, with enough iterations for the budget. DEoptim:",
    "`DEoptim::DEoptim()`, population 10 per parameter, scored once at the",
    "start and in each of budget / population - 1 iterations."),
    as.character(utils::packageVersion("GA")),
    as.character(utils::packageVersion("DEoptim")), min(seeds), max(seeds)),
  "",
  sprintf(paste(
    "**Standard functions**, in %s dimensions with %s evaluations per",
    "dimension (DEoptim's default run), on the usual box of each coordinate:",
    "%s. Each is shifted, f(x - shift), so that its optimum (value 0) lies",
    "at the shift, neither at the centre of the box nor on a symmetric point",
    "of the functions' grids of local minima; Rosenbrock is written with its",
    "optimum at 0 before the shift. The shifts are drawn with `set.seed(19)`,",
    "one vector of %d per function in the order above, uniform within 60%% of",
    "the box's half-width around its centre; the first d values serve in d",
    "dimensions. Their first ten values:"),
    paste(dims, collapse = " and "), format(budget_per_dimension, big.mark = ","),
    paste(boxes, collapse = ", "), max(dims)),
  "",
  paste0("- ", shift_lines),
  "",
  sprintf(paste(
    "**Curve fit**: a double logistic with a linear trend, `base + trend t +",
    "rise / (1 + exp(-(t - rise_day) / rise_width)) - fall / (1 + exp(-(t -",
    "fall_day) / fall_width))`, 8 parameters, fitted by least squares to %d",
    "points t = 1, 5, ..., 365 made from (%s) with normal noise of sd 0.03",
    "under `set.seed(2019)`; box: %s. The widths' lower bounds keep the",
    "model defined; the data's best fit has its trend on the bound 0. The",
    "best known sum of squares, %s, is the best of L-BFGS-B from %d uniform",
    "starts in the box (`set.seed(1)`) and from every run's best point",
    "(%s). The median relative gaps to it, (value - best known) / best",
    "known, are %s, %s and %s."),
    length(curve_t), paste(names(curve_truth), "=", curve_truth, collapse = ", "),
    paste0(names(curve_lower), " [", curve_lower, ", ", curve_upper, "]", collapse = ", "),
    format(curve_best, digits = 10), curve_starts,
    if (curve_best < from_starts) {
      sprintf("the uniform starts alone reached %s", format(from_starts, digits = 10))
    } else {
      "polishing the runs' best points found nothing better than the uniform starts"
    },
    gaps("velmo()"), gaps("GA"), gaps("DEoptim")),
  "",
  markdown_table(shown),
  "",
  sprintf(paste(
    "`velmo()`'s median is at least as good as GA's on %d of the %d problems",
    "and as DEoptim's on %d (target: all of them)%s. The objective saw %s",
    "points outside the box from velmo() (target: none), %s from GA and %s",
    "from DEoptim. All runs took %.0f s on %d cores."),
    sum(wins_ga), nrow(table), sum(wins_de),
    if (length(missed)) paste0("; it misses on ", paste(missed, missed_d, collapse = ", ")) else "",
    sum(outside_of("velmo")), sum(outside_of("GA")), sum(outside_of("DEoptim")),
    elapsed, cores),
  "",
  sprintf(paste(
    "velmo()'s adaptive step ended at its cap (median last step / cap above",
    "0.99), steps of half the box's width in the last generation, on %s;",
    "on the others it ended at most %s of it."),
    paste(shown$problem[at_cap], shown$d[at_cap], collapse = ", "),
    format_number(max(velmo_median("step")[!at_cap]), 2)),
  "",
  "Steps that leave the box, reflected back into it (velmo()'s rule) or",
  "clamped to the bound they crossed (`options(velmo.box_rule = \"clamp\")`),",
  "median of the same seeds:",
  "",
  markdown_table(rules),
  "",
  paste(machine_line(), cpu_flags_line())
))
