# What restarts cost and what the size of the values does to a run, in
# ordinary R processes, one run at a time:
#
# - the built-in squared error on the example data at 3,000 generations,
#   with restarts and with `restarts = FALSE`: seconds and the gap to the
#   exact optimum, seeds 1 to 3;
# - a 10-gene shifted sphere at 30,000 evaluations, as it is and plus 1e6:
#   the median distance of the best value to the optimum over seeds 1 to 5;
# - a shifted sphere at 60 and 61 genes (the last with principal axes and
#   the first without), 200,000 evaluations: the best value and seconds.
#
#   Rscript bench/restarts.R
suppressPackageStartupMessages(library(Velmo))
source(file.path("bench", "report.R"))

timed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - started)
}

builtin <- do.call(rbind, lapply(1:3, function(seed) {
  do.call(rbind, lapply(c(TRUE, FALSE), function(restarts) {
    set.seed(seed)
    run <- timed(velmo(all_expression, generations = 3000, restarts = restarts,
                       progress = FALSE))
    fit <- run$value
    data.frame(seed = seed, restarts = restarts, seconds = run$seconds,
               gap = (fit$best_fitness - fit$optimum) / fit$optimum,
               restarted = sum(fit$history$restart), evaluations = fit$evaluations)
  }))
}))
print(builtin)
ratio <- with(builtin, seconds[restarts] / seconds[!restarts])

offsets <- do.call(rbind, lapply(c(0, 1e6), function(offset) {
  shift <- seq(-2, 2, length.out = 10)
  gaps <- vapply(1:5, function(seed) {
    set.seed(seed)
    fit <- velmo(fitness = function(x) rowSums((x - rep(shift, each = nrow(x)))^2) + offset,
                 lower = -5, upper = 5, length = 10, max_evaluations = 30000,
                 progress = FALSE)
    fit$best_fitness - offset
  }, numeric(1))
  data.frame(offset = offset, median_gap = stats::median(gaps))
}))
print(offsets)

genes <- do.call(rbind, lapply(c(60, 61), function(d) {
  shift <- seq(-3, 3, length.out = d)
  set.seed(1)
  run <- timed(velmo(fitness = function(x) rowSums((x - rep(shift, each = nrow(x)))^2),
                     lower = -5, upper = 5, length = d, max_evaluations = 2e5,
                     progress = FALSE))
  data.frame(genes = d, best = run$value$best_fitness, seconds = run$seconds)
}))
print(genes)

write_section("restarts", c(
  "## Restarts and the size of the values (`bench/restarts.R`)", "",
  "The built-in squared error on `all_expression`, 3,000 generations, default settings, seeds 1 to 3:", "",
  markdown_table(data.frame(
    seed = builtin$seed, restarts = builtin$restarts,
    seconds = sprintf("%.2f", builtin$seconds),
    `gap to the optimum` = formatC(builtin$gap, format = "g", digits = 3),
    `restarts made` = builtin$restarted, evaluations = builtin$evaluations,
    check.names = FALSE)), "",
  sprintf("Time with restarts over without, per seed: %s.",
          paste(format_ratio(ratio), collapse = ", ")), "",
  paste0("A 10-gene sphere shifted to an even grid in [-2, 2], box [-5, 5], 30,000 evaluations, ",
         "median of seeds 1 to 5 of the best value's distance to the optimum: ",
         sprintf("%s as it is, %s plus 1e6.", formatC(offsets$median_gap[1], format = "g", digits = 2),
                 formatC(offsets$median_gap[2], format = "g", digits = 2))), "",
  paste0("A sphere shifted to an even grid in [-3, 3], box [-5, 5], 200,000 evaluations, seed 1: ",
         sprintf("at 60 genes (principal axes) %s in %.2f s, at 61 (per-gene steps) %s in %.2f s.",
                 formatC(genes$best[1], format = "g", digits = 2), genes$seconds[1],
                 formatC(genes$best[2], format = "g", digits = 2), genes$seconds[2])), "",
  machine_line()))
