# The default population under a budget against the fixed 100 individuals:
# a two-parameter Michaelis-Menten fit (the treated rows of R's Puromycin
# data, box [0, 500] x [0, 1]) at small budgets, the median and 90th
# percentile of the best sum of squares over 21 seeds.
#
#   Rscript bench/population.R [--cores=5]
source(file.path("bench", "report.R"))

args <- commandArgs(trailingOnly = TRUE)
cores <- if (length(args)) as.integer(sub("^--cores=", "", args[1])) else 5L

treated <- subset(datasets::Puromycin, state == "treated")
sse <- function(p) sum((treated$rate - p[1] * treated$conc / (p[2] + treated$conc))^2)
# The least squares optimum, from a local polish at the textbook estimates.
optimum <- stats::optim(c(212.7, 0.0641), sse, method = "BFGS",
                        control = list(reltol = 1e-15))$value

budgets <- c(400, 1000, 3000)
seeds <- 1:21
jobs <- expand.grid(seed = seeds, budget = budgets, size = c("default", "100"),
                    stringsAsFactors = FALSE)
values <- unlist(parallel::mclapply(seq_len(nrow(jobs)), function(i) {
  job <- jobs[i, ]
  args <- list(objective = sse, lower = c(0, 0), upper = c(500, 1),
               max_evaluations = job$budget, progress = FALSE)
  if (job$size == "100") args$population_size <- 100
  set.seed(job$seed)
  do.call(Velmo::velmo, args)$best_fitness
}, mc.cores = cores))
jobs$value <- values

rows <- lapply(budgets, function(b) {
  pick <- function(size) jobs$value[jobs$budget == b & jobs$size == size]
  data.frame(budget = b,
             `default size` = Velmo:::budget_population(b),
             `median, default` = stats::median(pick("default")),
             `median, 100` = stats::median(pick("100")),
             `90%, default` = stats::quantile(pick("default"), 0.9, names = FALSE),
             `90%, 100` = stats::quantile(pick("100"), 0.9, names = FALSE),
             check.names = FALSE)
})
table <- rows_table(rows)
shown <- table
for (column in names(shown)[-(1:2)]) shown[[column]] <- formatC(shown[[column]], format = "f", digits = 3)
write_section("population", c(
  "## The default population under a budget (`bench/population.R`)", "",
  sprintf(paste0("A Michaelis-Menten fit to the treated rows of `Puromycin` (2 parameters, box ",
                 "[0, 500] x [0, 1], least squares optimum %.3f), `max_evaluations` given and ",
                 "`population_size` left to its default (a twentieth of the budget, 10 to 100) ",
                 "against 100 individuals; best sum of squares over %d seeds."),
          optimum, length(seeds)), "",
  machine_line(), "",
  markdown_table(shown)))
