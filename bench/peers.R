# Velmo and its peers on one problem of bench/suite.R, each behind the same
# counting wrapper. Source bench/suite.R first.
#
# Every method sees the objective only through `counter()`, which counts
# the rows it scores (an individual passed alone counts as one), keeps the
# best value among the first `budget` of them, and stops the method by a
# condition of class "budget_spent" when it asks for more. A method's
# figure is that best value, whatever the method itself returns, so a
# method that scores a population of which only part fits in the budget is
# not credited with the rest, and one that stops early is judged on what it
# spent. Where a method has a limit of its own on evaluations it is set to
# the budget too, so that it ends in its own way rather than by the
# wrapper's condition.
#
# Peers are benchmark contenders only, never dependencies of the package.

# A counter of the evaluations of `problem$f` with a budget. `rows(x)`
# scores a population (one individual per row), `one(x)` a single
# individual; `checkpoints` are the fractions of the budget at which the
# best value so far is recorded as well. After `max_seconds` of wall-clock
# time the counter stops the method as an exhausted budget would.
counter <- function(problem, budget, max_seconds = Inf,
                    checkpoints = c(0.01, 0.1, 0.5)) {
  state <- new.env(parent = emptyenv())
  state$evaluations <- 0
  state$best <- Inf
  state$best_x <- NULL
  state$timed_out <- FALSE
  marks <- sort(unique(pmax(1, floor(checkpoints * budget))))
  state$at_marks <- rep(NA_real_, length(marks))
  started <- proc.time()[["elapsed"]]
  f <- problem$f

  # The clock is read at most once per 256 evaluations.
  state$next_clock <- 0
  spent <- function() {
    if (state$evaluations >= budget) return(TRUE)
    if (state$evaluations < state$next_clock) return(FALSE)
    state$next_clock <- state$evaluations + 256
    if (proc.time()[["elapsed"]] - started > max_seconds) {
      state$timed_out <- TRUE
      return(TRUE)
    }
    FALSE
  }
  stop_method <- function() {
    stop(structure(class = c("budget_spent", "error", "condition"),
                   list(message = "evaluation budget spent", call = NULL)))
  }
  record <- function(x, values) {
    n <- length(values)
    if (n == 1L && state$evaluations < budget && !any(marks == state$evaluations + 1)) {
      # The common case of one individual, kept cheap.
      if (!is.na(values) && values < state$best) {
        state$best <- values
        state$best_x <- x[1, ]
      }
      state$evaluations <- state$evaluations + 1
      return(values)
    }
    before <- state$evaluations
    usable <- min(n, budget - before)
    scored <- values[seq_len(usable)]
    scored[is.na(scored)] <- Inf
    if (usable > 0) {
      running <- cummin(scored)
      due <- which(marks > before & marks <= before + usable)
      for (k in due) state$at_marks[k] <- min(state$best, running[marks[k] - before])
      i <- which.min(scored)
      if (length(i) && scored[i] < state$best) {
        state$best <- scored[i]
        state$best_x <- x[i, ]
      }
    }
    state$evaluations <- before + n
    values
  }
  list(
    rows = function(x) {
      if (spent()) stop_method()
      x <- as_population(x, problem$d)
      record(x, f(x))
    },
    one = function(x) {
      if (spent()) stop_method()
      x <- matrix(x, nrow = 1L)
      record(x, f(x))
    },
    state = state,
    marks = marks
  )
}

# Runs `method` (a name in `methods`) on `problem` under set.seed(seed) and
# returns one record: the best value within the budget and its error
# (value - fopt), the evaluations asked for, the seconds it took, how it
# ended, the best value at each checkpoint and, for Velmo, what its history
# tells.
run_method <- function(method, problem, budget, seed, ..., max_seconds = Inf) {
  count <- counter(problem, budget, max_seconds)
  set.seed(seed)
  started <- proc.time()[["elapsed"]]
  extra <- list()
  status <- tryCatch({
    extra <- methods[[method]](problem, budget, seed, count, ...)
    "finished"
  }, budget_spent = function(e) "budget", error = function(e) {
    paste("error:", conditionMessage(e))
  })
  seconds <- proc.time()[["elapsed"]] - started
  state <- count$state
  if (state$timed_out) status <- "time limit"
  at_marks <- state$at_marks
  # A mark the method did not reach holds the best of what it did spend.
  at_marks[is.na(at_marks) & count$marks <= state$evaluations] <- state$best
  at_marks[is.na(at_marks)] <- state$best
  c(list(method = method, problem = problem$name, d = problem$d, seed = seed,
         budget = budget, best = state$best, error = state$best - problem$fopt,
         evaluations = min(state$evaluations, budget),
         asked = state$evaluations, seconds = seconds, status = status,
         at_1pc = at_marks[1] - problem$fopt,
         at_10pc = at_marks[2] - problem$fopt,
         at_50pc = at_marks[3] - problem$fopt),
    if (is.list(extra)) extra)
}

# ---- Velmo -----------------------------------------------------------------

# Velmo's figure, with `...` passed on to velmo() so that settings can be
# tried from the command line of bench/compare.R. With the evaluation
# budget and box arguments velmo() is given the box and the budget as they
# are; before them, it is given uniform reference data in the box (so that
# its first population is uniform in it and its step derives from the box)
# and as many generations of its population as the budget holds.
run_velmo <- function(problem, budget, seed, ..., max_seconds = Inf) {
  run_method("Velmo", problem, budget, seed, ..., max_seconds = max_seconds)
}

velmo_has_budget <- function() {
  all(c("lower", "upper", "max_evaluations") %in% names(formals(Velmo::velmo)))
}

method_velmo <- function(problem, budget, seed, count, ...) {
  settings <- list(...)
  if (velmo_has_budget()) {
    args <- utils::modifyList(list(
      fitness = count$rows, lower = problem$lower, upper = problem$upper,
      max_evaluations = budget, generations = Inf, progress = FALSE
    ), settings)
  } else {
    population_size <- if (is.null(settings$population_size)) 100 else settings$population_size
    reference <- matrix(stats::runif(problem$d * 100, problem$lower, problem$upper),
                        nrow = problem$d)
    args <- utils::modifyList(list(
      reference_data = reference, fitness = count$rows,
      generations = budget %/% population_size - 1, progress = FALSE
    ), settings)
  }
  fit <- do.call(Velmo::velmo, args)
  velmo_extras(fit)
}

# What a run's history tells about its step: the share of the evaluations
# spent in generations bred with the step at its floor, and the run's own
# count of evaluations. Tolerant of histories without the columns: a
# column whose name mentions "floor" (logical, or 0 and 1) is used as it
# is; failing that, an adaptive `step` column is compared with 1e-8 times
# its first value in each search (a `restart` column starts a new one).
# Generations are weighted by the evaluations they cost where the history
# has a cumulative `evaluations` column, else equally.
velmo_extras <- function(fit) {
  extras <- list(floor_share = NA_real_, velmo_evaluations = NA_real_,
                 velmo_generations = NA_real_, velmo_stopped = NA_character_,
                 velmo_restarts = NA_real_)
  if (!is.list(fit)) return(extras)
  if (!is.null(fit$evaluations)) extras$velmo_evaluations <- as.numeric(fit$evaluations)
  if (!is.null(fit$generations)) extras$velmo_generations <- as.numeric(fit$generations)
  if (!is.null(fit$stopped)) extras$velmo_stopped <- as.character(fit$stopped)
  history <- fit$history
  if (!is.data.frame(history) || nrow(history) < 2) return(extras)
  if ("restart" %in% names(history)) {
    extras$velmo_restarts <- sum(history$restart %in% c(1, TRUE))
  }
  cost <- if ("evaluations" %in% names(history)) {
    diff(c(0, history$evaluations))
  } else {
    rep(1, nrow(history))
  }
  flag <- grep("floor", names(history), value = TRUE)
  at_floor <- NULL
  if (length(flag) && (is.logical(history[[flag[1]]]) || is.numeric(history[[flag[1]]]))) {
    at_floor <- history[[flag[1]]] %in% c(TRUE, 1)
  } else if ("step" %in% names(history) && is.numeric(history$step)) {
    search <- if ("restart" %in% names(history)) {
      cumsum(history$restart %in% c(1, TRUE))
    } else {
      rep(0, nrow(history))
    }
    at_floor <- logical(nrow(history))
    for (k in unique(search)) {
      rows <- which(search == k)
      step <- history$step[rows]
      first <- step[!is.na(step)][1]
      if (!is.na(first)) at_floor[rows] <- !is.na(step) & step <= first * 1e-8 * (1 + 1e-9)
    }
  }
  if (!is.null(at_floor)) {
    extras$floor_share <- sum(cost[at_floor]) / sum(cost)
  }
  extras
}

# ---- Peers -----------------------------------------------------------------

# GA with its defaults (population 50, its own selection, crossover and
# mutation for real values), maximising the negated objective; it stops
# when the budget is spent.
method_ga <- function(problem, budget, seed, count, ...) {
  GA::ga(type = "real-valued", fitness = function(x) -count$one(x),
         lower = problem$lower, upper = problem$upper,
         maxiter = budget, run = budget, monitor = FALSE, seed = seed)
  NULL
}

# GA as its documentation suggests for a continuous problem: with its
# local search (L-BFGS-B from a few of each generation's best, GA's
# default optimArgs), which spends evaluations on numerical gradients.
method_ga_tuned <- function(problem, budget, seed, count, ...) {
  GA::ga(type = "real-valued", fitness = function(x) -count$one(x),
         lower = problem$lower, upper = problem$upper,
         maxiter = budget, run = budget, monitor = FALSE, seed = seed,
         optim = TRUE)
  NULL
}

# DEoptim's defaults (DE/rand/1/bin, NP = 10 d, F = 0.8, CR = 0.5) for as
# many iterations as the budget holds.
method_deoptim <- function(problem, budget, seed, count, ...) {
  np <- 10L * problem$d
  DEoptim::DEoptim(count$one, lower = problem$lower, upper = problem$upper,
                   control = DEoptim::DEoptim.control(
                     NP = np, itermax = max(1L, budget %/% np - 1L), trace = FALSE))
  NULL
}

# DEoptim as its documentation recommends for harder problems: strategy 6
# (DE/current-to-p-best/1 of JADE) with the adaptation of F and CR on
# (c = 0.1) and p = 0.2.
method_deoptim_tuned <- function(problem, budget, seed, count, ...) {
  np <- 10L * problem$d
  DEoptim::DEoptim(count$one, lower = problem$lower, upper = problem$upper,
                   control = DEoptim::DEoptim.control(
                     NP = np, itermax = max(1L, budget %/% np - 1L), trace = FALSE,
                     strategy = 6, p = 0.2, c = 0.1))
  NULL
}

# cmaes::cma_es with its defaults (population 4 + 3 log d) but the step
# and start a user would give it: the box mapped onto [0, 1]^d (cma_es
# takes one step size for all coordinates, and the fitting problems' boxes
# differ by orders of magnitude between parameters), a uniform random
# start, sigma 0.3 of the box. cma_es has no restarts of its own and stops
# when its steps vanish, so, as is usual with CMA-ES, it is restarted from
# a fresh start with its population doubled (IPOP) while budget remains.
method_cmaes <- function(problem, budget, seed, count, ...) {
  d <- problem$d
  lower <- problem$lower
  width <- problem$upper - problem$lower
  scored <- function(u) count$rows(t(lower + width * u))
  lambda <- 4 + floor(3 * log(d))
  restarts <- 0L
  repeat {
    left <- budget - count$state$evaluations
    if (left < lambda) break
    cmaes::cma_es(stats::runif(d), scored, lower = 0, upper = 1,
                  control = list(sigma = 0.3, lambda = lambda,
                                 maxit = left %/% lambda, vectorized = TRUE))
    lambda <- 2 * lambda
    restarts <- restarts + 1L
  }
  list(restarts = restarts)
}

# pso::psoptim (SPSO 2007, its default swarm of 10 + 2 sqrt(d)), stopped at
# the budget by its own maxf; the swarm moves synchronously
# (vectorize = TRUE), which is quicker in R and what its users set for a
# cheap objective.
method_pso <- function(problem, budget, seed, count, ...) {
  pso::psoptim(rep(NA_real_, problem$d), count$one,
               lower = problem$lower, upper = problem$upper,
               control = list(maxf = budget, maxit = budget, vectorize = TRUE))
  NULL
}

# nloptr's controlled random search with local mutation and its
# improved stochastic ranking evolution strategy, with their default
# populations, NLopt's generator seeded from the run's seed, a uniform
# random start, and the budget as their evaluation limit (their tolerances
# off, so that the limit ends them).
nlopt_method <- function(algorithm) {
  function(problem, budget, seed, count, ...) {
    x0 <- stats::runif(problem$d, problem$lower, problem$upper)
    nloptr::nloptr(x0, count$one, lb = problem$lower, ub = problem$upper,
                   opts = list(algorithm = algorithm, maxeval = budget,
                               xtol_rel = 0, ftol_rel = 0, ftol_abs = 0,
                               ranseed = seed))
    NULL
  }
}

# GenSA with its defaults, its own generator seeded from the run's seed,
# and the budget as its limit on calls (max.call; its iteration limit
# lifted, so that it reanneals until the budget is spent).
method_gensa <- function(problem, budget, seed, count, ...) {
  GenSA::GenSA(NULL, count$one, lower = problem$lower, upper = problem$upper,
               control = list(max.call = budget, maxit = 1e9, seed = -seed))
  NULL
}

methods <- list(
  Velmo = method_velmo,
  GA = method_ga,
  `GA tuned` = method_ga_tuned,
  DEoptim = method_deoptim,
  `DEoptim tuned` = method_deoptim_tuned,
  `CMA-ES` = method_cmaes,
  pso = method_pso,
  CRS2 = nlopt_method("NLOPT_GN_CRS2_LM"),
  ISRES = nlopt_method("NLOPT_GN_ISRES"),
  GenSA = method_gensa
)

# The package each method needs.
method_packages <- c(Velmo = "Velmo", GA = "GA", `GA tuned` = "GA",
                     DEoptim = "DEoptim", `DEoptim tuned` = "DEoptim",
                     `CMA-ES` = "cmaes", pso = "pso", CRS2 = "nloptr",
                     ISRES = "nloptr", GenSA = "GenSA")

available_methods <- function(wanted = names(methods)) {
  wanted[vapply(method_packages[wanted], requireNamespace, logical(1), quietly = TRUE)]
}
