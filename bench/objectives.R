# velmo() with its default settings on standard test functions, passed as
# `fitness =`, against GA and DEoptim with theirs, each contender given the
# same number of evaluations of the objective.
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
if (!all(c("fitness", "mutation_sd", "elitism") %in% names(formals(velmo)))) {
  stop("bench/objectives.R needs a velmo() with the `fitness`, ",
       "`mutation_sd` and `elitism` arguments: install the current Velmo ",
       "first.", call. = FALSE)
}
source(file.path("bench", "report.R"))

dims <- c(10L, 30L)
seeds <- 1:20
samples <- 100L
cores <- min(4L, parallel::detectCores())
# DEoptim's own default run: a population of 10 per dimension, scored once
# at the start and once in each of its iterations (199 here).
budget <- function(d) 2000L * d

# Each objective scores a matrix with one point per row, so velmo() scores
# its whole population in one call; the peers pass one point at a time.
objectives <- list(
  sphere = list(lower = -5.12, upper = 5.12, f = function(x) rowSums(x^2)),
  Rosenbrock = list(lower = -5, upper = 10, f = function(x) {
    d <- ncol(x)
    a <- x[, -d, drop = FALSE]
    b <- x[, -1, drop = FALSE]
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

# The peers' generations do not all score the same number of points (GA
# keeps the fitness of individuals that crossover and mutation left
# alone), so each peer's figure is the best value among its first `n`
# calls of the objective, whatever its iteration count.
counted <- function(f, n) {
  calls <- 0
  best <- Inf
  list(
    fn = function(x) {
      value <- f(matrix(x, nrow = 1L))
      calls <<- calls + 1
      if (calls <= n && value < best) best <<- value
      value
    },
    best = function() best,
    calls = function() calls
  )
}

run_velmo <- function(objective, d, seed) {
  set.seed(seed)
  reference <- matrix(stats::runif(d * samples, objective$lower, objective$upper),
                      nrow = d)
  population_size <- formals(velmo)$population_size
  fit <- velmo(reference, generations = budget(d) / population_size - 1,
               fitness = objective$f, progress = FALSE)
  c(best = fit$best_fitness, calls = population_size * (fit$generations + 1))
}

run_ga <- function(objective, d, seed) {
  count <- counted(objective$f, budget(d))
  # GA's default population is 50, and it scores at most that many points
  # per iteration: 1.4 times the budget's worth of iterations is enough.
  GA::ga(type = "real-valued", fitness = function(x) -count$fn(x),
         lower = rep(objective$lower, d), upper = rep(objective$upper, d),
         maxiter = ceiling(1.4 * budget(d) / 50), monitor = FALSE, seed = seed)
  c(best = count$best(), calls = count$calls())
}

run_deoptim <- function(objective, d, seed) {
  count <- counted(objective$f, budget(d))
  set.seed(seed)
  population_size <- 10L * d
  DEoptim::DEoptim(count$fn, lower = rep(objective$lower, d),
                   upper = rep(objective$upper, d),
                   control = DEoptim::DEoptim.control(
                     itermax = budget(d) / population_size - 1, trace = FALSE))
  c(best = count$best(), calls = count$calls())
}

contenders <- list(velmo = run_velmo, GA = run_ga, DEoptim = run_deoptim)
jobs <- expand.grid(contender = names(contenders), objective = names(objectives),
                    d = dims, seed = seeds, stringsAsFactors = FALSE)
# The slow peers first, so that the cores stay busy to the end.
jobs <- jobs[order(jobs$contender != "GA", -jobs$d), ]
started <- proc.time()[["elapsed"]]
results <- parallel::mclapply(seq_len(nrow(jobs)), function(i) {
  job <- jobs[i, ]
  contenders[[job$contender]](objectives[[job$objective]], job$d, job$seed)
}, mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(results, inherits, logical(1), "try-error")
if (any(failed)) stop(results[[which(failed)[1]]], call. = FALSE)
elapsed <- proc.time()[["elapsed"]] - started
jobs$best <- vapply(results, `[[`, numeric(1), "best")
jobs$calls <- vapply(results, `[[`, numeric(1), "calls")
stopifnot(all(jobs$calls >= budget(jobs$d)))

cells <- unique(jobs[, c("objective", "d")])
cells <- cells[order(match(cells$objective, names(objectives)), cells$d), ]
summary_of <- function(contender, objective, d, p) {
  keep <- jobs$contender == contender & jobs$objective == objective & jobs$d == d
  stats::quantile(jobs$best[keep], p, names = FALSE)
}
table <- cells
for (contender in names(contenders)) {
  table[[contender]] <- mapply(summary_of, contender, cells$objective, cells$d, 0.5)
}
velmo_q1 <- mapply(summary_of, "velmo", cells$objective, cells$d, 0.25)
velmo_q3 <- mapply(summary_of, "velmo", cells$objective, cells$d, 0.75)
wins_ga <- table$velmo <= table$GA
wins_de <- table$velmo <= table$DEoptim

num <- function(x) format_number(x)
shown <- data.frame(
  objective = table$objective,
  d = table$d,
  evaluations = format(budget(table$d), big.mark = ","),
  `velmo()` = num(table$velmo),
  `velmo() quartiles` = paste(num(velmo_q1), "to", num(velmo_q3)),
  GA = num(table$GA),
  DEoptim = num(table$DEoptim),
  `velmo() <= GA` = ifelse(wins_ga, "yes", "no"),
  `velmo() <= DEoptim` = ifelse(wins_de, "yes", "no"),
  check.names = FALSE
)
print(shown, row.names = FALSE)
cat(sprintf("velmo() at least as good as GA in %d of %d cells, as DEoptim in %d; %.0f s\n",
            sum(wins_ga), nrow(table), sum(wins_de), elapsed))

boxes <- vapply(names(objectives), function(name) {
  sprintf("%s [%s, %s]", name, format(objectives[[name]]$lower),
          format(objectives[[name]]$upper))
}, character(1))
write_section("objectives", c(
  "## Standard objectives against GA and DEoptim",
  "",
  sprintf(paste(
    "`Rscript bench/objectives.R` (with GA %s and DEoptim %s in a private",
    "library). Median best value (lower is better, every optimum is 0) over",
    "seeds %d to %d of each function in %s dimensions, on the usual box of",
    "each coordinate: %s. Every contender runs with its defaults and gets",
    "the same number of evaluations of the objective, %s per dimension",
    "(DEoptim's default run). `velmo()`: the objective as `fitness =`,",
    "vectorised over the population's rows; reference data %d uniform",
    "samples in the box, so the first population is uniform in it and the",
    "mutation step derives from the box; population %s scored whole in",
    "every generation, generation 0 included, for evaluations / %s - 1",
    "generations. GA: `GA::ga(type = \"real-valued\")` on the same box,",
    "maximising the negated objective, population 50; it does not rescore",
    "individuals that crossover and mutation leave alone, so it gets enough",
    "iterations and its figure is the best of its first calls of the",
    "objective up to the budget. DEoptim: `DEoptim::DEoptim()` on the same",
    "box, population 10 per dimension, scored once at the start and in each",
    "of evaluations / population - 1 iterations. Quartiles are the 25%% and",
    "75%% points over the seeds."),
    as.character(utils::packageVersion("GA")),
    as.character(utils::packageVersion("DEoptim")), min(seeds), max(seeds),
    paste(dims, collapse = " and "), paste(boxes, collapse = ", "),
    format(budget(1L), big.mark = ","), samples,
    format(formals(velmo)$population_size),
    format(formals(velmo)$population_size)),
  "",
  markdown_table(shown),
  "",
  sprintf(paste(
    "`velmo()`'s median is at least as good as GA's in %d of the %d cells",
    "(target: 9) and as DEoptim's in %d (target: 6). All runs took %.0f s",
    "on %d cores."),
    sum(wins_ga), nrow(table), sum(wins_de), elapsed, cores),
  "",
  paste(
    "Every optimum but Rosenbrock's, at (1, ..., 1), lies at the centre of",
    "the box; averaging crossovers (velmo()'s mean of two parents, GA's",
    "blend of two) pull the population towards its mean, which starts",
    "there. Rastrigin's regular",
    "grid of local minima rewards jumps from one to the next: GA's mutation",
    "redraws a gene uniformly over its whole range, while velmo()'s normal",
    "steps shrink as its population converges into one of them."),
  "",
  machine_line()
))
