# The search around the last size with principal axes, builds of velmo()
# side by side: each build (a library, named in VELMO_BUILDS as
# label=library, comma-separated; without it, this library alone) in an R
# session of its own, the sessions taking turns run by run, default settings
# (population 100, so 34 parents, fewer than the genes) with a budget of
# evaluations:
#
# - the shifted sphere of bench/restarts.R at 40, 50, 60 and 61 genes (grid
#   in [-3, 3], box [-5, 5]), 200,000 evaluations, seeds 1 to 3;
# - bench/suite.R's rotated ellipsoid and a shifted Rastrigin (optimum drawn
#   uniformly in [-4, 4]^d, box [-5.12, 5.12]) at 40, 50, 60 and 61 genes,
#   10,000 x d evaluations, seeds 1 to 3;
#
# each with the error (best value minus the optimum's), seconds, and the
# evaluations and seconds until the best is within 1e-8 of the optimum.
#
#   VELMO_BUILDS="main=/path/to/library,other=/path/to/other" Rscript bench/axes_limit.R
#
# VELMO_BUILDS_NOTE, if set, is a sentence on what the builds are, for the
# README.
suppressPackageStartupMessages(library(Velmo))
source(file.path("bench", "report.R"))

builds <- strsplit(strsplit(Sys.getenv("VELMO_BUILDS"), ",", fixed = TRUE)[[1]], "=",
                   fixed = TRUE)
libraries <- vapply(builds, `[`, "", 2L)
names(libraries) <- vapply(builds, `[`, "", 1L)
if (length(libraries) == 0L) libraries <- c(now = .libPaths()[1])
if (!requireNamespace("callr", quietly = TRUE)) stop("bench/axes_limit.R needs callr")

# One run in a session: the problem is made there, from bench/suite.R, so
# that no closure crosses between sessions.
run_case <- function(kind, d, seed, budget) {
  source(file.path("bench", "suite.R"), local = TRUE)
  problem <- switch(kind,
    sphere = local({
      shift <- seq(-3, 3, length.out = d)
      list(f = function(x) rowSums((x - rep(shift, each = nrow(x)))^2),
           lower = rep(-5, d), upper = rep(5, d), fopt = 0)
    }),
    ellipsoid = classic_problem("ellipsoid", d),
    rastrigin = local({
      shift <- with_seed(suite_seed + 7L * d, stats::runif(d, -4, 4))
      list(f = function(x) {
        z <- x - rep(shift, each = nrow(x))
        rowSums(z * z - 10 * cos(2 * pi * z) + 10)
      }, lower = rep(-5.12, d), upper = rep(5.12, d), fopt = 0)
    })
  )
  # The moment the first value within 1e-8 of the optimum comes back.
  reached_at <- NA_real_
  f <- problem$f
  watched <- function(x) {
    value <- f(x)
    if (is.na(reached_at) && min(value) - problem$fopt <= 1e-8) {
      reached_at <<- proc.time()[["elapsed"]] - started
    }
    value
  }
  set.seed(seed)
  started <- proc.time()[["elapsed"]]
  fit <- Velmo::velmo(fitness = watched, lower = problem$lower, upper = problem$upper,
                      max_evaluations = budget, progress = FALSE)
  seconds <- proc.time()[["elapsed"]] - started
  h <- fit$history
  reached <- which(h$best - problem$fopt <= 1e-8)
  list(error = fit$best_fitness - problem$fopt, seconds = seconds,
       to_1e8 = if (length(reached)) h$evaluations[reached[1]] else NA_real_,
       seconds_1e8 = reached_at, restarts = sum(h$restart))
}

session <- function(lib) {
  s <- callr::r_session$new(callr::r_session_options(libpath = c(lib, .libPaths())))
  s$run(function() suppressPackageStartupMessages(library(Velmo)))
  s
}
sessions <- lapply(libraries, session)
versions <- vapply(sessions, function(s) {
  s$run(function() as.character(utils::packageVersion("Velmo")))
}, "")

cases <- rbind(
  expand.grid(kind = "sphere", d = c(40L, 50L, 60L, 61L), seed = 1:3, budget = 2e5,
              stringsAsFactors = FALSE),
  do.call(rbind, lapply(c("ellipsoid", "rastrigin"), function(kind) {
    grid <- expand.grid(kind = kind, d = c(40L, 50L, 60L, 61L), seed = 1:3,
                        stringsAsFactors = FALSE)
    grid$budget <- 1e4 * grid$d
    grid
  }))
)

rows <- list()
for (i in seq_len(nrow(cases))) {
  case <- cases[i, ]
  # The sessions take turns in an order that rotates from case to case, so
  # that none always meets the machine in the same state.
  order <- names(sessions)[(seq_along(sessions) + i - 2L) %% length(sessions) + 1L]
  for (side in order) {
    r <- sessions[[side]]$run(run_case, list(case$kind, case$d, case$seed, case$budget))
    rows[[length(rows) + 1L]] <- data.frame(case, build = side, error = r$error,
                                            seconds = r$seconds, to_1e8 = r$to_1e8,
                                            seconds_1e8 = r$seconds_1e8,
                                            restarts = r$restarts)
    message(sprintf("%-9s d=%d seed %d %-10s error %-10.3g %6.2f s to 1e-8 %s",
                    case$kind, case$d, case$seed, side, r$error, r$seconds,
                    format(r$to_1e8)))
  }
}
for (s in sessions) s$close()
runs <- do.call(rbind, rows)

# One line per problem, dimension and build: medians over the seeds, and
# the median of the seeds' ratios of seconds to the first build's.
first <- names(sessions)[1]
summary_rows <- lapply(split(runs, list(runs$kind, runs$d), drop = TRUE), function(x) {
  do.call(rbind, lapply(names(sessions), function(side) {
    mine <- x[x$build == side, ]
    base <- x[x$build == first, ]
    data.frame(
      problem = x$kind[1], genes = x$d[1], build = side,
      `error, per seed` = paste(formatC(mine$error[order(mine$seed)], format = "g", digits = 2),
                               collapse = ", "),
      `median error` = formatC(stats::median(mine$error), format = "g", digits = 2),
      `to 1e-8` = format(stats::median(mine$to_1e8)),
      `seconds to 1e-8` = sprintf("%.2f", stats::median(mine$seconds_1e8)),
      seconds = sprintf("%.2f", stats::median(mine$seconds)),
      `seconds over first build's` = format_ratio(stats::median(mine$seconds[order(mine$seed)] /
                                                                  base$seconds[order(base$seed)])),
      check.names = FALSE
    )
  }))
})
table <- do.call(rbind, summary_rows)
table <- table[order(match(table$problem, c("sphere", "ellipsoid", "rastrigin")), table$genes,
                     match(table$build, names(sessions))), ]
rownames(table) <- NULL
print(table)

# The cliff at the last size with axes: each build's sphere at 60 genes
# over 61, in medians over the seeds.
cliff <- vapply(names(sessions), function(side) {
  at <- function(d, column) {
    stats::median(runs[[column]][runs$kind == "sphere" & runs$d == d & runs$build == side])
  }
  sprintf("%s: evaluations to 1e-8 %s, seconds to 1e-8 %s, seconds %s", side,
          format_ratio(at(60, "to_1e8") / at(61, "to_1e8")),
          format_ratio(at(60, "seconds_1e8") / at(61, "seconds_1e8")),
          format_ratio(at(60, "seconds") / at(61, "seconds")))
}, "")
message(paste(cliff, collapse = "\n"))

write_section("axes_limit", c(
  "## The search around the last size with principal axes (`bench/axes_limit.R`)", "",
  paste(sprintf("Builds of velmo() side by side (%s; Velmo %s),",
                paste(names(sessions), collapse = ", "), paste(unique(versions), collapse = ", ")),
        "default settings with a budget (population 100, 34 parents), each build in an R",
        "session of its own, the sessions taking turns run by run, on one core.",
        Sys.getenv("VELMO_BUILDS_NOTE"),
        "Seeds 1 to 3; \"to 1e-8\": the median of the evaluations until the best is within",
        "1e-8 of the optimum, \"seconds to 1e-8\" that of the seconds (NA: never);",
        "\"seconds\": the median of the whole run's."), "",
  "- sphere: shifted to an even grid in [-3, 3], box [-5, 5], 200,000 evaluations.",
  "- ellipsoid: bench/suite.R's rotated ellipsoid, 10,000 x d evaluations.",
  "- rastrigin: optimum drawn uniformly in [-4, 4]^d, box [-5.12, 5.12], 10,000 x d evaluations.", "",
  markdown_table(table), "",
  paste0("The sphere at 60 genes over 61 (medians): ", paste(cliff, collapse = "; "), "."), "",
  machine_line()))
