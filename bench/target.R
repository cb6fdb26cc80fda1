# Time to a target: how long each contender takes to bring its best
# individual to 1% above the exact optimum (the individual of the row
# means), or that it does not within the generation cap, on the example
# data and at P = 400, G = 12625. Each run is one fresh R process (callr),
# timed inside it from before the contender starts to its stop, so that no
# contender pays for what another left in memory. Every contender stops by
# its own rule as soon as its best reaches the target: velmo()'s `target`,
# GA's `maxFitness`, DEoptim's `VTR`.
#
# bench/velmo.R sources this file at its end; on its own:
#   R_LIBS=/tmp/lib-bench Rscript bench/target.R
# with GA, DEoptim and callr in that library (benchmark peers only, never
# dependencies). Settings, from the environment:
#   VELMO_TARGET_GENERATIONS        the cap, 2000 by default
#   VELMO_TARGET_BUDGET_LARGE       seconds a contender may run at the large
#                                   shape before it is stopped (default: no
#                                   limit); a stopped run is reported as
#                                   not reaching the target within that time
#   VELMO_TARGET_SHAPES             "example", "large" or both (default)
suppressPackageStartupMessages(library(Velmo))
for (peer in c("GA", "DEoptim", "callr")) {
  if (!requireNamespace(peer, quietly = TRUE)) {
    stop(peer, " is not installed: see the comment at the top of bench/target.R")
  }
}
if (!exists("write_section")) source(file.path("bench", "report.R"))

target_cap <- as.integer(Sys.getenv("VELMO_TARGET_GENERATIONS", "2000"))
large_budget <- as.numeric(Sys.getenv("VELMO_TARGET_BUDGET_LARGE", "Inf"))
target_shapes <- strsplit(Sys.getenv("VELMO_TARGET_SHAPES", "example,large"), ",")[[1]]
target_gap <- 0.01

# One contender's run in a fresh process: its seconds to the stop, the
# generations it ran, and the gap of its best to the optimum.
#   velmo          velmo() with its defaults
#   ga_default, ga_vectorised, ga_tuned
#                  GA::ga() in the setups of ga_peer() (bench/runs.R), on
#                  the box spanned by the data
#   ga_optim       GA::ga() with its local search (`optim = TRUE`: L-BFGS-B
#                  from some of each generation's individuals, on GA's
#                  fitness), that fitness the squared error through row
#                  sums as DEoptim's below, on the same box
#   deoptim        DEoptim::DEoptim() with its defaults but a population of
#                  the same size, on the same box, its objective written
#                  through the reference data's row sums and sums of
#                  squares (a few operations per gene, the cheapest exact
#                  form of the squared error in R)
target_run <- function(contender, shape, population_size, cap, gap, seed = 1) {
  source(file.path("bench", "runs.R"), local = TRUE)
  reference <- bench_reference(shape)
  optimum <- Velmo::evaluate_fitness(reference, matrix(rowMeans(reference), nrow = 1L))
  target <- optimum * (1 + gap)
  ga <- ga_peer(reference, population_size, seed)
  samples <- ncol(reference)
  row_sums <- rowSums(reference)
  squares <- sum(reference^2)
  squared_error <- function(x) samples * sum(x * x) - 2 * sum(x * row_sums) + squares
  set.seed(seed)
  started <- proc.time()[["elapsed"]]
  result <- switch(
    contender,
    velmo = {
      fit <- Velmo::velmo(reference, population_size = population_size,
                          generations = cap, target = target, progress = FALSE)
      c(generations = fit$generations, best = fit$best_fitness)
    },
    ga_optim = {
      fit <- GA::ga(type = "real-valued", fitness = function(x) -squared_error(x),
                    lower = ga$lower, upper = ga$upper, popSize = population_size,
                    maxiter = cap, maxFitness = -target, optim = TRUE,
                    monitor = FALSE, seed = seed)
      c(generations = fit@iter, best = -fit@fitnessValue)
    },
    deoptim = {
      fit <- DEoptim::DEoptim(
        squared_error,
        lower = ga$lower, upper = ga$upper,
        control = DEoptim::DEoptim.control(VTR = target, NP = population_size,
                                           itermax = cap, trace = FALSE))
      c(generations = fit$optim$iter, best = fit$optim$bestval)
    },
    {
      fit <- ga$run(contender, maxiter = cap, maxFitness = -target)
      c(generations = fit@iter, best = -fit@fitnessValue)
    }
  )
  seconds <- proc.time()[["elapsed"]] - started
  c(seconds = seconds, generations = result[["generations"]],
    gap = (result[["best"]] - optimum) / optimum)
}

# Runs a contender in a fresh process, stopped after `budget` seconds.
target_in_process <- function(contender, shape, population_size, budget) {
  run <- tryCatch(
    callr::r(target_run, list(contender, shape, population_size, target_cap, target_gap),
             timeout = if (is.finite(budget)) budget else Inf),
    callr_timeout_error = function(e) NULL
  )
  if (is.null(run)) {
    return(c(seconds = budget, generations = NA, gap = NA, stopped = 1))
  }
  c(run[c("seconds", "generations", "gap")], stopped = 0)
}

target_contenders <- c(
  velmo = "velmo(), its defaults",
  ga_default = "GA::ga(), defaults, fitness of one individual in plain R",
  ga_vectorised = "GA::ga(), defaults, whole population scored by Velmo's routine",
  ga_tuned = "GA::ga(), as above, from Velmo's first population, tournament selection, Velmo-like normal mutation",
  ga_optim = "GA::ga(), defaults with its local search (`optim = TRUE`), objective through row sums",
  deoptim = "DEoptim::DEoptim(), its defaults with the same population size, objective through row sums"
)
target_cases <- list(
  example = list(label = "example data (P=100, G=500, S=128)", shape = "example",
                 population_size = 100L, budget = Inf),
  large = list(label = "P=400, G=12625, S=128", shape = list(genes = 12625L, samples = 128L),
               population_size = 400L, budget = large_budget)
)[target_shapes]

target_rows <- list()
for (case in target_cases) {
  runs <- lapply(names(target_contenders), function(x) {
    target_in_process(x, case$shape, case$population_size, case$budget)
  })
  names(runs) <- names(target_contenders)
  reached <- vapply(runs, function(r) r[["stopped"]] == 0 && r[["gap"]] <= target_gap, TRUE)
  velmo_seconds <- if (reached[["velmo"]]) runs$velmo[["seconds"]] else NA
  outcome <- vapply(names(runs), function(x) {
    r <- runs[[x]]
    if (r[["stopped"]] == 1) {
      sprintf("not within %.0f s (stopped there)", r[["seconds"]])
    } else if (reached[[x]]) {
      sprintf("reached in %d generations", as.integer(r[["generations"]]))
    } else {
      sprintf("never within %d generations (ends %s above)", as.integer(r[["generations"]]),
              format_percent(r[["gap"]]))
    }
  }, "")
  target_rows[[length(target_rows) + 1]] <- data.frame(
    shape = case$label,
    contender = unname(target_contenders),
    outcome = unname(outcome),
    seconds = format_number(vapply(runs, `[[`, 0, "seconds")),
    # A run stopped at the time limit took more than that limit.
    # (velmo_seconds is one number: an ifelse() on it would give one cell.)
    `vs velmo()` = if (is.na(velmo_seconds)) "" else
      ifelse(reached, format_ratio(vapply(runs, `[[`, 0, "seconds") / velmo_seconds),
             ifelse(vapply(runs, `[[`, 0, "stopped") == 1,
                    paste("more than", format_ratio(case$budget / velmo_seconds)),
                    "not reached")),
    check.names = FALSE
  )
}
target_table <- rows_table(target_rows)

write_section("velmo-target", c(
  "## Time to 1% above the optimum",
  "",
  sprintf(paste(
    "`Rscript bench/target.R` (also run by `bench/velmo.R`; GA %s and",
    "DEoptim %s in a private library). Each contender runs once, seed 1, in",
    "a fresh R process, and stops by its own rule as soon as its best",
    "fitness is at most 1%% above the exact optimum (the individual of the",
    "row means): `velmo(target =)`, GA's `maxFitness`, DEoptim's `VTR`;",
    "at most %s generations%s. `seconds` is the whole run from before",
    "the contender starts to its stop, setup included; `vs velmo()` is",
    "that over velmo()'s. DEoptim scores each individual separately (it",
    "calls its objective row by row), so it gets the squared error written",
    "through the row sums and the sum of squares of the reference data: a",
    "few operations per gene, exact up to rounding; so does GA with its",
    "local search (`optim = TRUE`), whose L-BFGS-B steps call that",
    "objective with finite-difference gradients."),
    as.character(utils::packageVersion("GA")), as.character(utils::packageVersion("DEoptim")),
    format(target_cap, big.mark = ","),
    if (is.finite(large_budget) && "large" %in% target_shapes) {
      sprintf(", and at the large shape at most %.0f s each", large_budget)
    } else {
      ""
    }),
  "",
  markdown_table(target_table),
  "",
  machine_line()
))
