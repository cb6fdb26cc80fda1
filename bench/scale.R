# How velmo()'s result depends on the units of the data: the example data
# multiplied by factors from 0.01 to 1000, and mapped into [0, 1] (each gene
# on its own, and all genes by one common map), each run with the default
# settings and, for contrast, with the fixed mutation step of 0.1 that
# velmo() used before its step followed the data (and no elitism).
#
# Quality is the gap to the exact optimum, (best - optimum) / optimum, where
# the optimum is the individual of the row means. Multiplying the data by s
# multiplies every fitness by s^2 and leaves the gap unchanged, so a run
# whose step follows the data's spread reaches the same gap at every s.
#
# Run from the package root after installing Velmo: Rscript bench/scale.R
suppressPackageStartupMessages(library(Velmo))
if (!all(c("mutation_sd", "elitism") %in% names(formals(velmo)))) {
  stop("bench/scale.R needs a velmo() with the `mutation_sd` and `elitism` ",
       "arguments: install the current Velmo first.", call. = FALSE)
}
source(file.path("bench", "report.R"))

generations <- 300L
seeds <- 1:10
cores <- min(4L, parallel::detectCores())
reference <- all_expression

gene_min <- apply(reference, 1, min)
gene_max <- apply(reference, 1, max)
factors <- c(0.01, 0.1, 1, 10, 100, 1000)
variants <- c(
  stats::setNames(lapply(factors, function(s) reference * s),
                  paste("all_expression *",
                        vapply(factors, format, "", scientific = FALSE))),
  list(
    "[0, 1], each gene on its own" = (reference - gene_min) / (gene_max - gene_min),
    "[0, 1], one map for all genes" =
      (reference - min(reference)) / (max(reference) - min(reference))
  )
)
unit <- "all_expression * 1"

settings <- list(
  default = list(),
  fixed = list(mutation_sd = 0.1, elitism = 0)
)

run_one <- function(variant, setting, seed, generations) {
  set.seed(seed)
  fit <- do.call(velmo, c(list(variants[[variant]], generations = generations,
                               progress = FALSE), settings[[setting]]))
  data.frame(variant = variant, setting = setting, seed = seed,
             gap = (fit$best_fitness - fit$optimum) / fit$optimum,
             best_generation = fit$best_generation)
}

run_all <- function(jobs, generations) {
  rows <- parallel::mclapply(seq_len(nrow(jobs)), function(i) {
    run_one(jobs$variant[i], jobs$setting[i], jobs$seed[i], generations)
  }, mc.cores = cores, mc.preschedule = FALSE)
  failed <- vapply(rows, inherits, logical(1), "try-error")
  if (any(failed)) stop(rows[[which(failed)[1]]], call. = FALSE)
  do.call(rbind, rows)
}

jobs <- expand.grid(variant = names(variants), setting = names(settings),
                    seed = seeds, stringsAsFactors = FALSE)
runs <- run_all(jobs, generations)

median_of <- function(setting, column = "gap") {
  keep <- runs$setting == setting
  tapply(runs[[column]][keep], runs$variant[keep], stats::median)[names(variants)]
}
default_gap <- median_of("default")
fixed_gap <- median_of("fixed")
default_ratio <- default_gap / default_gap[[unit]]
fixed_ratio <- fixed_gap / fixed_gap[[unit]]
within <- default_ratio <= 1.5 & default_ratio >= 1 / 1.5

pct <- function(x) format_percent(x, 3, "g")
table <- data.frame(
  data = names(variants),
  `default: gap` = pct(default_gap),
  `default: vs x 1` = format_ratio(default_ratio),
  `fixed 0.1: gap` = pct(fixed_gap),
  `fixed 0.1: vs x 1` = format_ratio(fixed_ratio),
  `fixed 0.1: best generation` = format(median_of("fixed", "best_generation")),
  check.names = FALSE
)

# The example data at velmo()'s own default length, the figure the
# defaults must not make worse.
example_seeds <- 1:5
example <- run_all(expand.grid(variant = unit, setting = names(settings),
                               seed = example_seeds, stringsAsFactors = FALSE),
                   formals(velmo)$generations)
example_gap <- tapply(example$gap, example$setting, stats::median)

print(table, row.names = FALSE)
cat(sprintf("example data, %s generations: default %s, fixed 0.1 %s\n",
            format(formals(velmo)$generations), pct(example_gap[["default"]]),
            pct(example_gap[["fixed"]])))

write_section("scale", c(
  "## Units of the data",
  "",
  sprintf(paste(
    "`Rscript bench/scale.R`. Gap to the exact optimum, (best - optimum) /",
    "optimum with the optimum the individual of the row means, after %d",
    "generations of `velmo()` on `all_expression` multiplied by a factor,",
    "and on the data mapped into [0, 1] either gene by gene (each gene's",
    "minimum to 0, its maximum to 1, which also changes the genes' relative",
    "spread) or by one map for all genes. Median over seeds %d to %d. \"default\"",
    "is `velmo()` with its default settings; \"fixed 0.1\" is",
    "`mutation_sd = 0.1, elitism = 0`, a step that ignores the data's units",
    "(velmo()'s behaviour before the step followed the data). \"vs x 1\" is",
    "the gap over the gap at factor 1; the target is that the default stays",
    "within 1.5x of it everywhere (it does %s). A step that follows the",
    "data's spread, adapted only by comparing fitness values, makes the",
    "same run at every factor up to rounding."),
    generations, min(seeds), max(seeds),
    if (all(within)) "in every row" else
      paste("not for", paste(names(variants)[!within], collapse = ", "))),
  "",
  markdown_table(table),
  "",
  sprintf(paste(
    "\"best generation\" is the median generation that found the best",
    "individual; 0 means the mutation steps only ever made the first",
    "population worse. On the example data at velmo()'s default length",
    "(%s generations, seeds %d to %d) the median gap is %s with the default",
    "settings and %s with the fixed step of 0.1."),
    format(formals(velmo)$generations), min(example_seeds), max(example_seeds),
    pct(example_gap[["default"]]), pct(example_gap[["fixed"]])),
  "",
  machine_line()
))
