# The driver's own cost on cheap objectives: time per evaluation of
# velmo() on a vectorised sphere at d = 2, 10 and 30 against DEoptim's
# per-individual path (the setup a DEoptim user would write for it:
# DEoptim calls its objective once per individual, so it gets
# sum(x * x)), the objective's own time per evaluation beside them, and
# the generation's pieces at d = 2 timed one by one (bench::mark, the
# median of at least 2,000 runs each, on the state of a run 30
# generations in, without restarts so that its population keeps its size),
# and where long runs at d = 2 and on the example data spend their time,
# function by function (Rprof).
#
# With VELMO_BEFORE naming a library that holds an earlier build of Velmo,
# velmo() before and now are timed side by side on the same runs, each
# version in an R session of its own (callr), the two interleaved round by
# round, and the example data's time per generation likewise.
#
# DEoptim is a benchmark peer only, never a dependency:
#   R_LIBS=/tmp/lib-bench Rscript bench/driver.R
#   VELMO_BEFORE=/path/to/old/library Rscript bench/driver.R
# VELMO_BEFORE_LABEL names the earlier build in the section (by default its
# version), e.g. the commit it was built from when both share a version.
# Run from the package root after installing Velmo.
suppressPackageStartupMessages(library(Velmo))
for (peer in c("DEoptim", "bench")) {
  if (!requireNamespace(peer, quietly = TRUE)) {
    stop(peer, " is not installed: see the comment at the top of bench/driver.R")
  }
}
source(file.path("bench", "report.R"))

population_size <- 100L
iterations <- 200L
sphere_rows <- function(population) rowSums(population * population)
sphere_one <- function(x) sum(x * x)

contenders <- function(d) {
  lower <- rep(-5, d)
  upper <- rep(5, d)
  list(
    velmo = bquote({
      set.seed(1)
      started <- bench::hires_time()
      fit <- velmo(fitness = sphere_rows, lower = .(lower), upper = .(upper),
                   population_size = population_size, generations = iterations,
                   patience = Inf, progress = FALSE)
      as.double(bench::hires_time() - started) / fit$evaluations
    }),
    deoptim = bquote({
      set.seed(1)
      started <- bench::hires_time()
      fit <- suppressWarnings(DEoptim::DEoptim(sphere_one, lower = .(lower), upper = .(upper),
                              control = DEoptim::DEoptim.control(
                                NP = population_size, itermax = iterations, trace = FALSE)))
      as.double(bench::hires_time() - started) / fit$optim$nfeval
    })
  )
}
# DEoptim counts its evaluations as nfeval; with its defaults that is
# NP x (itermax + 1).

rows <- list()
for (d in c(2L, 10L, 30L)) {
  times <- median_time(time_rounds(contenders(d), rounds = 7, self_timed = TRUE))
  x <- matrix(runif(population_size * d, -5, 5), population_size)
  own <- stats::median(bench::mark(sphere_rows(x), min_iterations = 2000)$time[[1]]) /
    population_size
  rows[[length(rows) + 1]] <- data.frame(
    d = d,
    `velmo(), us per evaluation` = format_us(times[["velmo"]]),
    `DEoptim, us per evaluation` = format_us(times[["deoptim"]]),
    `velmo() over DEoptim` = format_ratio(times[["velmo"]] / times[["deoptim"]]),
    `the objective alone, us per evaluation` = format_us(as.double(own)),
    check.names = FALSE
  )
}
speed_table <- rows_table(rows)

# What the progress bar adds per generation at d = 2 (interactive sessions
# show one by default; in this script's session cli never draws it, so the
# figure is the bookkeeping alone, without drawing), paired round by round.
bar_run <- function(progress) {
  bquote({
    set.seed(1)
    started <- bench::hires_time()
    fit <- velmo(fitness = sphere_rows, lower = c(-5, -5), upper = c(5, 5),
                 population_size = population_size, generations = iterations,
                 patience = Inf, progress = .(progress), restarts = FALSE)
    as.double(bench::hires_time() - started) / iterations
  })
}
bar_times <- time_rounds(list(plain = bar_run(FALSE), bar = bar_run(TRUE)),
                         rounds = 15, self_timed = TRUE)
bar_cost <- stats::median(bar_times[, "bar"] - bar_times[, "plain"])

# velmo() before and now: each version in a session of its own, both
# warmed up, each timing its own runs (the median of three), the sessions
# taking turns round by round.
before_lib <- Sys.getenv("VELMO_BEFORE")
before_table <- NULL
if (nzchar(before_lib)) {
  if (!requireNamespace("callr", quietly = TRUE)) stop("VELMO_BEFORE needs callr")
  session <- function(lib) {
    s <- callr::r_session$new(callr::r_session_options(libpath = c(lib, .libPaths())))
    s$run(function() suppressPackageStartupMessages(library(Velmo)))
    s
  }
  sessions <- list(before = session(before_lib), now = session(.libPaths()[1]))
  per_evaluation <- function(d, population_size, iterations) {
    sphere_rows <- function(population) rowSums(population * population)
    once <- function() {
      set.seed(1)
      started <- bench::hires_time()
      fit <- Velmo::velmo(fitness = sphere_rows, lower = rep(-5, d), upper = rep(5, d),
                          population_size = population_size, generations = iterations,
                          patience = Inf, progress = FALSE)
      as.double(bench::hires_time() - started) / fit$evaluations
    }
    once()
    stats::median(replicate(3, once()))
  }
  # The example data with velmo()'s defaults (the built-in squared error,
  # 500 genes, no principal axes): time per generation.
  per_generation_example <- function(generations) {
    once <- function() {
      set.seed(1)
      started <- bench::hires_time()
      fit <- Velmo::velmo(Velmo::all_expression, generations = generations, progress = FALSE)
      as.double(bench::hires_time() - started) / fit$generations
    }
    once()
    stats::median(replicate(3, once()))
  }
  versions <- vapply(sessions, function(s) s$run(function() as.character(utils::packageVersion("Velmo"))), "")
  before_rows <- list()
  for (d in c(2L, 10L, 30L)) {
    exprs <- lapply(names(sessions), function(name) {
      bquote(sessions[[.(name)]]$run(per_evaluation, list(.(d), population_size, iterations)))
    })
    names(exprs) <- names(sessions)
    times <- time_rounds(exprs, rounds = 7, self_timed = TRUE)
    before_rows[[length(before_rows) + 1]] <- data.frame(
      d = d,
      `before, us per evaluation` = format_us(stats::median(times[, "before"])),
      `now, us per evaluation` = format_us(stats::median(times[, "now"])),
      `before over now` = format_ratio(stats::median(times[, "before"] / times[, "now"])),
      check.names = FALSE
    )
  }
  before_table <- rows_table(before_rows)
  exprs <- lapply(names(sessions), function(name) {
    bquote(sessions[[.(name)]]$run(per_generation_example, list(200L)))
  })
  names(exprs) <- names(sessions)
  times <- time_rounds(exprs, rounds = 7, self_timed = TRUE)
  before_example <- data.frame(
    run = "example data, its defaults, 200 generations",
    `before, ms per generation` = format_ms(stats::median(times[, "before"])),
    `now, ms per generation` = format_ms(stats::median(times[, "now"])),
    `before over now` = format_ratio(stats::median(times[, "before"] / times[, "now"])),
    check.names = FALSE
  )
  for (s in sessions) s$close()
}

# A run of the vectorised sphere in the box [-5, 5]^d, 30 generations in,
# in an environment of the package's namespace that holds it (`run`,
# `evaluator`, `lower`, `upper`), so that its pieces can be timed there.
# Without restarts, so that the population keeps its size while each piece
# is timed over and over.
ns <- asNamespace("Velmo")
run_under_way <- function(d, population_size) {
  env <- new.env(parent = ns)
  env$d <- d
  env$population_size <- population_size
  local(envir = env, {
    lower <- rep(-5, d)
    upper <- rep(5, d)
    set.seed(1)
    fit <- velmo(fitness = sphere_rows, lower = lower, upper = upper,
                 population_size = population_size, generations = 1,
                 progress = FALSE, restarts = FALSE)
    s <- fit$settings
    s$generations <- 1e6
    run <- new_run(NULL, NULL, s, NULL, NULL, NULL, 0)
    evaluator <- fitness_evaluator(NULL, NULL, sphere_rows)
    start_run(run, NULL, evaluator)
    for (i in 1:30) next_generation(run, evaluator)
  })
  env
}

# The pieces of one generation at d = 2, on a run's state 30 generations in.
piece_env <- run_under_way(2L, 100L)
local(envir = piece_env, {
  # As velmo() runs a user's function in this session: watched for a
  # generator reset at each call.
  guarded <- fitness_evaluator(NULL, NULL, guard_generator(sphere_rows))
  state <- run$state
  search <- state$search
  counts <- state$counts
  fitness <- state$fitness
  parents <- selection_cpp(state$population, fitness, counts$num_parents)
  sorted <- sort_fitness(fitness)
  parent_fitness <- sorted[seq_len(counts$num_parents)]
  pairs <- crossover_pairs(counts$num_offspring, counts$num_parents)
  marks <- parent_mark(parent_fitness, pairs)
  plan <- differential_plan(search, pairs, counts$num_parents)
  targets <- replacement_targets(counts$num_replaced, nrow(state$population))
  judged <- fitness[targets$rows]
  kinds <- if (!is.null(plan)) differential_kind(plan, targets$source)
  offspring <- crossover_cpp(parents, counts$num_offspring)
  made <- breed_generation(run, evaluator)
})
pieces <- list(
  "a whole generation (breeding and commit)" = quote(next_generation(run, evaluator)),
  "breeding, scoring and elitism" = quote(breed_generation(run, evaluator)),
  "commit (best, history, stall rule, state)" = quote(commit(run, made, evaluator)),
  "stopping rules" = quote(stop_reason(run, next_kind(run), 1e6, NULL, TRUE)),
  "commit: the best row and the mean fitness" = quote({
    row <- which.min(fitness)
    mean.default(fitness)
  }),
  "commit: stall rule" = quote(track_stall(search, fitness[1L], 2L)),
  "commit: the generator settled and its state read" = quote({
    settle_generator()
    current_seed()
  }),
  "commit: the state list" = quote(run_state(state$generation, state$population, fitness,
                                             state$best, state$best_fitness,
                                             state$best_generation, state$evaluations,
                                             counts, search, state$seed_end, FALSE, 0)),
  "commit: interrupts held and the stage set" = quote(suspendInterrupts(enter_stage(run, "bookkeeping"))),
  "the kind of the next generation (restart rule)" = quote(next_kind(run)),
  "restart rule" = quote(should_restart(search, 2L, counts$size)),
  "history row" = quote(append_history(run, 1L, 1, 1, 1, 1, 1, 1, 0L)),
  "commit: the fitness sorted (for the median and the next parents)" = quote(sort_fitness(fitness)),
  "commit: the median, from the sorted fitness" = quote(fitness_median(sorted)),
  "median fitness, unsorted (a resumed run's first generation)" = quote(fitness_median(fitness)),
  "elite rows" = quote(elite_rows(fitness, counts$elitism)),
  "worst rows" = quote(worst_rows(fitness, counts$elitism)),
  "replacement's rows (draws made and undone)" = quote(replacement_targets(counts$num_replaced, nrow(state$population))),
  "crossover's pairs (draws made and undone)" = quote(crossover_pairs(counts$num_offspring, counts$num_parents)),
  "parents' fitness sorted (a resumed run's first generation)" =
    quote(sort_fitness(fitness[fitness < Inf])[seq_len(counts$num_parents)]),
  "spread and axes of the parents" = quote(learn_spread(search, parents)),
  "success marks" = quote(parent_mark(parent_fitness, pairs)),
  "differential moves and gene exchanges planned" = quote(differential_plan(search, pairs, counts$num_parents)),
  "how little the parents' genes correlate (uncorrelated())" = quote(uncorrelated(search$covariance)),
  "the parents' fitness spread (flat rule)" = quote(track_flat(search, parent_fitness)),
  "the kinds of move of the rows written" = quote(if (!is.null(plan)) differential_kind(plan, targets$source)),
  "success rule and the kinds' shares (adapt_sigma())" =
    quote(adapt_sigma(search, judged, marks[targets$source], kinds)),
  "steps' sizes" = quote(step_sd(search)),
  "typical step (the history's)" = quote(step_size(search)),
  "mutation and box" = quote(mutate_offspring(offspring, counts$rate, 1, zeros_for(run, offspring),
                                              encoding_of(search), lower, upper, NULL)),
  "selection routine" = quote(selection_cpp(state$population, fitness, counts$num_parents)),
  "crossover routine" = quote(crossover_cpp(parents, counts$num_offspring)),
  "the user's fitness through the evaluator" = quote(evaluator$evaluate(state$population, 1L)),
  "the user's fitness alone" = quote(sphere_rows(state$population)),
  "the user's fitness through the evaluator, watched as velmo() runs it" =
    quote(guarded$evaluate(state$population, 1L)),
  "the run as a monitor or a bar sees it (made only for them)" = quote(user_view(run)),
  "the box alone" = quote(keep_in_box(offspring, lower, upper, "reflect")),
  "the generator's state saved and restored" = quote(restore_seed(current_seed()))
)
marked <- lapply(pieces, function(e) {
  as.double(stats::median(bench::mark(eval(e, piece_env), min_iterations = 2000,
                                      check = FALSE, memory = FALSE)$time[[1]]))
})
piece_table <- data.frame(piece = names(pieces),
                          us = format_us(unlist(marked)),
                          check.names = FALSE)
print(piece_table, row.names = FALSE)

# Where a long run spends its time, function by function (Rprof, every
# 5 ms of CPU time): at d = 2 with the defaults (restarts and all, so
# populations of every size the run reaches), seeds 1 to 10, 1,000
# generations each, and on the example data, 1,000 generations. Shares of
# the samples, the run itself (velmo(), evolve() and the handlers around
# the loop, in every sample) left out.
profile_shares <- function(run, n = 15L) {
  file <- tempfile(fileext = ".out")
  on.exit(unlink(file))
  run()
  utils::Rprof(file, interval = 0.005)
  run()
  utils::Rprof(NULL)
  p <- utils::summaryRprof(file)$by.total
  p <- p[p$total.pct < 99, , drop = FALSE][seq_len(n), ]
  data.frame(`function` = gsub('"', "", rownames(p)),
             `total` = format_percent(p$total.pct / 100, 1),
             `self` = format_percent(p$self.pct / 100, 1),
             check.names = FALSE)
}
long_d2 <- profile_shares(function() {
  for (seed in 1:10) {
    set.seed(seed)
    velmo(fitness = sphere_rows, lower = c(-5, -5), upper = c(5, 5),
          population_size = population_size, generations = 1000, patience = Inf,
          progress = FALSE)
  }
})
long_example <- profile_shares(function() {
  set.seed(1)
  velmo(all_expression, generations = 1000, progress = FALSE)
})
print(long_d2, row.names = FALSE)
print(long_example, row.names = FALSE)

# The box at d = 1000, P = 400, against the generation it is part of, on
# a run's state 30 generations in: the offspring moved as mutation moves
# them, and moved by steps twenty times as long, which take many cells out
# of the box.
box_env <- run_under_way(1000L, 400L)
local(envir = box_env, {
  state <- run$state
  offspring <- crossover_cpp(selection_cpp(state$population, state$fitness,
                                           state$counts$num_parents),
                             state$counts$num_offspring)
  scale <- min(state$search$sigma, search_defaults$sigma_max) / 0.1 * state$search$units[1L]
  steps <- mutation_cpp(zeros_for(run, offspring), state$counts$rate)
  moved <- offspring + steps * scale
  far <- offspring + steps * (20 * scale)
  outside <- c(sum(moved < -5 | moved > 5), sum(far < -5 | far > 5))
})
box_pieces <- list(
  generation = quote(next_generation(run, evaluator)),
  moved = quote(box_fixes(moved, lower, upper, "reflect", before = offspring, moved = TRUE)),
  far = quote(box_fixes(far, lower, upper, "reflect", before = offspring, moved = TRUE))
)
box_times <- vapply(box_pieces, function(e) {
  as.double(stats::median(bench::mark(eval(e, box_env), min_iterations = 200,
                                      check = FALSE, memory = FALSE)$time[[1]]))
}, 0)
box_table <- data.frame(
  offspring = c("moved by mutation's steps", "moved by steps 20 times as long"),
  `cells outside the box` = sprintf("%d of %d", box_env$outside, length(box_env$moved)),
  `the box, ms` = format_ms(box_times[c("moved", "far")]),
  `share of a generation` = format_percent(box_times[c("moved", "far")] / box_times[["generation"]], 1),
  check.names = FALSE
)
print(box_table, row.names = FALSE)

write_section("driver", c(
  "## The driver's cost on cheap objectives (`bench/driver.R`)",
  "",
  sprintf(paste("`Rscript bench/driver.R` (DEoptim %s in a private library).",
                "A vectorised sphere in [-5, 5]^d: velmo() with a population of",
                "%d and %d generations, its defaults otherwise, the whole",
                "population scored in one call (`fitness = function(p) rowSums(p * p)`);",
                "DEoptim with the same population and iterations, its objective",
                "`sum(x * x)` called once per individual. Time per evaluation is a",
                "whole run's over its evaluations (DEoptim's nfeval), the median",
                "of seven rounds interleaved; target: velmo() at most DEoptim's."),
          as.character(utils::packageVersion("DEoptim")), population_size, iterations),
  "",
  markdown_table(speed_table),
  "",
  sprintf(paste("A progress bar (`progress = TRUE`, without `restarts` so that",
                "every generation costs alike) adds %s us per generation at d = 2",
                "to a generation of %s us (medians of the differences over 15",
                "rounds; cli draws nothing outside a terminal, so this is the",
                "bookkeeping alone)."),
          format_us(bar_cost), format_us(stats::median(bar_times[, "plain"]))),
  "",
  if (!is.null(before_table)) c(
    sprintf(paste("velmo() before (%s, from the library VELMO_BEFORE names) and now (%s),",
                  "the same runs, each version in an R session of its own, warmed up",
                  "and timing its own runs (the median of three), the two sessions",
                  "taking turns over seven rounds; `before over now` is the median",
                  "of the ratios round by round:"),
            Sys.getenv("VELMO_BEFORE_LABEL", versions[["before"]]), versions[["now"]]),
    "",
    markdown_table(before_table),
    "",
    "The same two sessions on the example data, time per generation:",
    "",
    markdown_table(before_example),
    ""
  ),
  paste("The pieces of one generation at d = 2, population 100, on the state",
        "of a run 30 generations in (`restarts = FALSE`, so that the population",
        "keeps its size while each piece is run over and over), each timed",
        "alone (bench::mark, medians; the pieces overlap: a generation is",
        "breeding plus commit):"),
  "",
  markdown_table(piece_table),
  "",
  paste("Where a long run spends its time (Rprof every 5 ms of CPU time;",
        "shares of the samples, each function with what it calls (`total`)",
        "and alone (`self`); velmo(), evolve() and the handlers around the",
        "loop, in every sample, left out; the 15 largest). At d = 2 with the",
        "defaults (restarts and all: populations of every size the run",
        "reaches), seeds 1 to 10, 1,000 generations each:"),
  "",
  markdown_table(long_d2),
  "",
  "On the example data with velmo()'s defaults, 1,000 generations:",
  "",
  markdown_table(long_example),
  "",
  sprintf(paste("The box at d = 1000, population 400 (in [-5, 5]^d, `restarts = FALSE`),",
                "on the state of a run 30 generations in: the time to find the cells",
                "outside and their values in the box (box_fixes(), which the",
                "generation writes in place), against a whole generation (%s ms);",
                "bench::mark medians, target at most 10%%:"),
          format_ms(box_times[["generation"]])),
  "",
  markdown_table(box_table),
  "",
  machine_line()
))
