# One generation of a run, top to bottom: what kind of generation comes
# next, the breeding (or the fresh start) that makes it, the fitness of its
# new rows, the search's verdict on them, and the commit that records it.
#
# The run's state is one list, `run$state` (see run_state()), and commit()
# is the only function that writes it. Everything before the commit works on
# local values, so a generation that fails or is interrupted half-way leaves
# the last committed one as it was. Fitness inside the run is always "lower
# is better": score_rows() negates a maximised objective's values on the
# way in, and user_view() negates them on the way out.

# The generation after the committed one, of the `kind` next_kind() gave,
# made and committed.
next_generation <- function(run, evaluator, kind = next_kind(run)) {
  if (kind == "restart") {
    made <- restart_generation(run, evaluator)
  } else {
    made <- breed_generation(run, evaluator)
  }
  commit(run, made, evaluator)
}

# "restart" once the search has settled and a fresh start fits the budget,
# otherwise "breed". Only reads the state: the same state always gives the
# same answer, on resume too. The loop asks once per generation and hands
# the answer to the stopping rules and to next_generation().
next_kind <- function(run) {
  state <- run$state
  s <- run$settings
  due <- s$restarts && !is.null(state$search) &&
    should_restart(state$search, s$genes, state$counts$size, s$integer,
                   state$best_fitness %||% NA_real_)
  if (due && state$evaluations + restart_counts(run)$size <= s$max_evaluations) {
    return("restart")
  }
  "breed"
}

# The most rows a generation of that kind can score.
next_cost <- function(run, kind = next_kind(run)) {
  state <- run$state
  if (kind == "restart") return(restart_counts(run)$size)
  size <- nrow(state$population)
  if (run$settings$rescore) size else min(state$counts$num_replaced, size)
}

# A round of selection, crossover, mutation and replacement, the fitness of
# the rows replacement wrote, and elitism. Intermediate matrices are never
# bound longer than they are needed. This runs once per generation, where
# every R function call costs time beside the routines', so it calls as few
# as it can.
breed_generation <- function(run, evaluator) {
  state <- run$state
  s <- run$settings
  counts <- state$counts
  generation <- state$generation + 1L
  enter_stage(run, "breeding", generation)
  fitness <- state$fitness
  check_feasible_generation(fitness, counts$num_parents, state$generation,
                            isTRUE(s$maximise))
  elites <- elite_rows(fitness, counts$elitism)
  if (length(elites) > 0L) {
    elite_population <- state$population[elites, , drop = FALSE]
    elite_fitness <- fitness[elites]
  }

  search <- state$search
  axes <- !is.null(search) && search$encoded
  parents <- selection_cpp(state$population, fitness, counts$num_parents)
  if (axes) {
    search <- learn_spread(search, parents)
    # Selection returns the parents best first, so these are the fitness
    # values of the parent rows; crossover's draws, made here and undone,
    # tell which two parents each offspring has, and so the mark each
    # offspring must beat to count as a success.
    # commit() sorted this fitness for the history's median; a resumed run's
    # first generation sorts it here. Either way the values come out as a
    # sort of the comparable ones: the eligible rows outnumber the parents
    # (check_feasible_generation()), so no +Inf is among the first.
    sorted <- state$sorted_fitness %||% sort_fitness(fitness[fitness < Inf])
    parent_fitness <- sorted[seq_len(counts$num_parents)]
    pairs <- crossover_pairs(counts$num_offspring, counts$num_parents)
    marks <- parent_mark(parent_fitness, pairs)
    # A differential move, from the first parent of its pair, must beat the
    # same mark as the others for the two kinds to be compared.
    differential <- differential_plan(search, pairs, counts$num_parents)
    search <- track_flat(search, parent_fitness)
  }
  offspring <- round_genes(crossover_cpp(parents, counts$num_offspring), s$integer)
  if (axes && !is.null(differential)) differential$parents <- parents
  parents <- NULL

  # Along principal axes encoding_of() sizes the steps and the history
  # reads the adapted search: no per-gene steps (NULL, so no scale) here.
  step <- if (is.null(search)) s$mutation_sd else if (!axes) step_sd(search)
  # In genes' units the steps are one factor times the units, whose
  # replicated rows are kept for the run.
  scale <- mutation_scale(step)
  gene_scale <- NULL
  if (!is.null(search) && !axes) {
    scale <- min(search$sigma, search_defaults$sigma_max) / 0.1
    # One unit for all genes (the built-in squared error's) needs no rows.
    if (any(search$units != search$units[1L])) {
      gene_scale <- unit_rows(run, offspring)
    } else {
      scale <- scale * search$units[1L]
    }
  }
  # Only the offspring that mutation moved tell whether the steps are too
  # long; where some may be left as they were, they are told apart.
  some_unmoved <- !is.null(search) && (1 - counts$rate)^ncol(offspring) > 1e-6
  if (some_unmoved) before <- offspring
  offspring <- mutate_offspring(offspring, counts$rate, scale,
                                zeros_for(run, offspring),
                                if (axes) encoding_of(search),
                                s$lower, s$upper, gene_scale, s$box_rule,
                                if (axes) differential)
  offspring <- round_genes(offspring, s$integer)
  if (some_unmoved) {
    moved_rows <- rowSums(offspring != before, na.rm = TRUE) > 0
    before <- NULL
  }

  size <- nrow(state$population)
  targets <- replacement_targets(counts$num_replaced, size)
  rows <- if (s$rescore) seq_len(size) else targets$rows
  population <- replacement_cpp(state$population, offspring, counts$num_replaced)
  offspring <- NULL

  enter_stage(run, "fitness")
  if (length(rows) == size) {
    fitness <- score_rows(run, evaluator, population, generation)
  } else if (length(rows) > 0L) {
    # The new rows, population[rows, , drop = FALSE] value for value and
    # name for name, gathered by selection's routine: given each row's place
    # among them as its fitness and +Inf elsewhere, it copies them in that
    # order, drawing nothing, into memory it asks large pages for, where R's
    # subset of a large population is fresh memory faulted in a small page
    # at a time (see src/velmo.h).
    place <- rep.int(Inf, size)
    place[rows] <- seq_along(rows)
    new_rows <- selection_cpp(population, place, length(rows))
    names <- dimnames(population)
    if (!is.null(names)) {
      names[1L] <- list(names[[1L]][rows])
      dimnames(new_rows) <- names
    }
    fitness[rows] <- score_rows(run, evaluator, new_rows, generation)
    new_rows <- NULL
  }
  failed <- failed_count(fitness[rows], s)

  if (axes) {
    # The offspring as scored, before elitism writes over any of them.
    judged <- if (some_unmoved) moved_rows[targets$source] else TRUE
    new_fitness <- fitness[targets$rows[judged]]
    new_marks <- marks[targets$source[judged]]
    new_differential <- if (!is.null(differential)) {
      differential_kind(differential, targets$source[judged])
    }
  }

  if (length(elites) > 0L) {
    # Replacement's result has no other reference, so this writes into it
    # in place.
    worst <- worst_rows(fitness, length(elites))
    population[worst, ] <- elite_population
    fitness[worst] <- elite_fitness
  }

  # The search's verdict on this generation: the one place that adapts its
  # steps.
  if (axes) {
    search <- adapt_sigma(search, new_fitness, new_marks, new_differential)
  } else if (!is.null(search)) {
    # Judged against the search's own best: after a restart the run's best
    # may be out of a fresh population's reach for long.
    search <- adapt_factor(search, improved(min_fitness(fitness), search$restart_best))
  }
  # The history's typical step: the fixed step where it is one number, else
  # the root mean square of the per-gene steps (NA for fixed per-gene ones).
  step <- if (length(step) == 1L) {
    step
  } else if (axes) {
    step_size(search)
  } else if (!is.null(search)) {
    # `step` is step_sd(state$search), the steps mutation was given.
    step_size(state$search, step)
  } else {
    NA_real_
  }
  list(generation = generation, population = population, fitness = fitness,
       search = search, counts = counts, scored = length(rows),
       restarted = FALSE, step = step, failed = failed)
}

# A fresh start once the search has settled: a new first population of the
# size restart_plan() chooses, drawn the way the first one was; the best
# individual so far stays the run's best.
restart_generation <- function(run, evaluator) {
  state <- run$state
  generation <- state$generation + 1L
  enter_stage(run, "breeding", generation)
  counts <- restart_counts(run)
  population <- first_population(run, counts$size)
  enter_stage(run, "fitness")
  fitness <- score_rows(run, evaluator, population, generation)
  search <- new_search(run$units, run$settings$genes, state$search$restarts + 1L,
                       restart_plan(state$search, state$evaluations,
                                    state$population[which.min(state$fitness), ]))
  list(generation = generation, population = population, fitness = fitness,
       search = search, counts = counts, scored = nrow(population),
       restarted = TRUE, step = step_size(search),
       failed = failed_count(fitness, run$settings))
}

# A first population of `size` individuals drawn by the initialisation
# routine: from the reference data, or from a pool of points uniform in the
# box (brought into the box where reference data reaches beyond it).
first_population <- function(run, size) {
  s <- run$settings
  pool <- run$pool %||% box_pool(s$lower, s$upper, size)
  population <- initialize_population_cpp(pool, size)
  if (!is.null(s$lower)) population <- keep_in_box(population, s$lower, s$upper, "clamp")
  population <- round_genes(population, s$integer)
  if (!is.null(run$gene_names)) colnames(population) <- run$gene_names
  population
}

# The first population from suggestions: the rows given, then as many rows
# as are missing drawn as a first population is drawn.
with_suggestions <- function(initial_population, size, run) {
  # velmo() has rounded any whole-number genes of the rows given.
  population <- unname(initial_population)
  missing <- size - nrow(population)
  if (missing > 0L) population <- rbind(population, unname(first_population(run, missing)))
  if (!is.null(run$gene_names)) colnames(population) <- run$gene_names
  population
}

# The operators' counts for a population `factor` times the size the run
# started with (restarts double it).
breeding_counts <- function(s, factor) {
  scaled <- function(x) as.integer(min(ceiling(x * factor), .Machine$integer.max))
  size <- scaled(s$population_size)
  list(size = size, factor = factor, rate = s$mutation_rate,
       num_parents = scaled(s$num_parents),
       num_offspring = scaled(s$num_offspring),
       num_replaced = scaled(s$num_replaced),
       elitism = min(scaled(s$elitism), size))
}

# The counts of the next restart, in the regime restart_plan() chooses.
restart_counts <- function(run) {
  plan <- restart_plan(run$state$search, run$state$evaluations)
  breeding_counts(run$settings, plan$factor)
}

# Fitness of some rows in the run's own sign (lower is better): the one
# place a maximised objective's values are negated on the way in.
score_rows <- function(run, evaluator, population, generation) {
  fitness <- evaluator$evaluate(population, generation)
  if (isTRUE(run$settings$maximise)) -fitness else fitness
}

# Imported rather than called as stats::runif(), whose lookup costs more
# than the draws of a generation's pairs and rows.
#' @importFrom stats runif
NULL

# The rows that replacement_cpp() will write, from the same uniform draws it
# makes, drawn here and then undone so that the routine makes them again:
# `rows`, the distinct rows in ascending order, and `source`, the offspring
# each of them ends up holding (the last one drawn for it).
replacement_targets <- function(n, size) {
  if (n <= 0L) return(list(rows = integer(0), source = integer(0)))
  seed <- current_seed()
  u <- runif(n)
  restore_seed(seed)
  # Written in the order drawn, so each row keeps the last offspring drawn
  # for it; no sort is needed for the rows to come out ascending.
  last <- integer(size)
  last[as.integer(floor(u * size)) + 1L] <- seq_len(n)
  rows <- which(last > 0L)
  list(rows = rows, source = last[rows])
}

# The parent rows crossover_cpp() will blend into each offspring, from the
# same uniform draws, made here and undone: a matrix of n rows (a, b).
crossover_pairs <- function(n, parents) {
  if (n <= 0L) return(matrix(integer(0), 0L, 2L))
  seed <- current_seed()
  u <- runif(2 * n)
  restore_seed(seed)
  matrix(as.integer(floor(u * parents)) + 1L, ncol = 2L, byrow = TRUE)
}

# The rows elitism carries over: the best first, ties to the lower row, only
# rows whose fitness can be compared (the order selection uses). A few elites
# are found by repeated which.min(), which keeps the first of equal values
# and skips NA and NaN, at a fraction of the cost of ordering them all.
elite_rows <- function(fitness, n) {
  if (n == 0L) return(integer(0))
  if (n <= few_rows) {
    fitness[!(fitness < Inf)] <- NA
    rows <- integer(n)
    for (i in seq_len(n)) {
      row <- which.min(fitness)
      if (length(row) == 0L) return(rows[seq_len(i - 1L)])
      rows[i] <- row
      fitness[row] <- NA
    }
    return(rows)
  }
  rows <- order(fitness, method = "radix")
  rows <- rows[fitness[rows] < Inf & !is.na(fitness[rows])]
  rows[seq_len(min(n, length(rows)))]
}

# The rows elitism overwrites: NA and NaN first, then the largest values,
# the later row on ties. For a few rows, which.max() over the reversed
# fitness finds the later of equal values.
worst_rows <- function(fitness, n) {
  if (n == 0L) return(integer(0))
  if (n <= few_rows) {
    m <- length(fitness)
    missing <- which(is.na(fitness))
    k <- length(missing)
    if (k >= n) return(missing[k:(k - n + 1L)])
    rows <- integer(n)
    rows[seq_len(k)] <- missing[seq.int(k, length.out = k, by = -1L)]
    reversed <- fitness[m:1L]
    for (i in seq.int(k + 1L, n)) {
      row <- which.max(reversed)
      rows[i] <- m + 1L - row
      reversed[row] <- NA
    }
    return(rows)
  }
  rows <- order(is.na(fitness), fitness, seq_along(fitness),
                decreasing = TRUE, method = "radix")
  rows[seq_len(n)]
}

few_rows <- 16L

# The lowest comparable fitness, NA if there is none (all NA or NaN).
min_fitness <- function(fitness) {
  row <- which.min(fitness)
  if (length(row) == 1L) fitness[row] else NA_real_
}

improved <- function(own_best, previous_best) {
  !is.na(own_best) && (is.na(previous_best) || own_best < previous_best)
}

# Records a generation `made` (by breed_generation(), restart_generation()
# or the run's start) as the run's latest: the only writer of the run's
# state.
commit <- function(run, made, evaluator) {
  # An interrupt waits until the generation is recorded whole, so a run
  # stopped at any instant is one that resumes exactly.
  suspendInterrupts({
    previous <- run$state
    fitness <- made$fitness
    # min_fitness(), with the row kept for the best individual.
    row <- which.min(fitness)
    own_best <- if (length(row) == 1L) fitness[row] else NA_real_
    best <- previous$best
    best_fitness <- previous$best_fitness %||% NA_real_
    best_generation <- previous$best_generation
    # Strictly better only: on ties the earliest generation keeps the title.
    if (!is.na(own_best) && (is.null(best) || is.na(best_fitness) || own_best < best_fitness)) {
      best <- made$population[row, ]
      best_fitness <- own_best
      best_generation <- made$generation
    } else if (is.null(best)) {
      # Nothing comparable (all NaN): the first row keeps the result whole.
      best <- made$population[1L, ]
      best_fitness <- fitness[1L]
      best_generation <- made$generation
    }
    search <- made$search
    # The first population has nothing to stall against yet.
    if (!is.null(search) && made$generation > 0L) {
      search <- track_stall(search, own_best, run$settings$genes)
    }
    evaluations <- (previous$evaluations %||% 0) + made$scored
    failed <- (previous$failed %||% 0) + made$failed
    # One sort (NA and NaN dropped) for the median and for the next
    # generation's parents' fitness.
    sorted <- sort_fitness(fitness)
    # mean.default(): the fitness is a double vector, nothing to dispatch on.
    append_history(run, made$generation, own_best, mean.default(fitness),
                   if (length(sorted) == length(fitness)) fitness_median(sorted) else NA_real_,
                   best_fitness, made$step,
                   evaluations, if (made$restarted) 1L else 0L)
    settle_generator()
    run$state <- run_state(
      generation = made$generation,
      population = made$population,
      fitness = fitness,
      best = best,
      best_fitness = best_fitness,
      best_generation = best_generation,
      evaluations = evaluations,
      counts = made$counts,
      search = search,
      seed_end = current_seed(),
      cluster_used = isTRUE(previous$cluster_used) || evaluator$used(),
      failed = failed,
      sorted_fitness = sorted
    )
    enter_stage(run, "bookkeeping")
    invisible(run)
  })
}

# The fields of a run's state, in one place: everything a generation needs
# to make the next one, and everything the result is built from.
run_state <- function(generation, population, fitness, best, best_fitness,
                      best_generation, evaluations, counts, search,
                      seed_end, cluster_used, failed = 0,
                      sorted_fitness = NULL) {
  list(generation = generation, population = population, fitness = fitness,
       best = best, best_fitness = best_fitness,
       best_generation = best_generation, evaluations = evaluations,
       counts = counts, search = search, seed_end = seed_end,
       cluster_used = cluster_used, failed = failed,
       sorted_fitness = sorted_fitness)
}

# A fitness vector sorted, NA and NaN dropped: R's quicksort where the
# radix sort's overhead in R outweighs the sort, the radix sort on long
# vectors; the same values either way.
sort_fitness <- function(x) {
  sort.int(x, method = if (length(x) <= 2048L) "quick" else "radix")
}

# stats::median() of a double vector, value for value, without its generic
# dispatch and checks, which cost more than the sort on small populations.
# A vector already sorted (commit()'s) is read where it stands.
fitness_median <- function(x) {
  n <- length(x)
  if (n == 0L || anyNA(x)) return(NA_real_)
  half <- (n + 1L) %/% 2L
  if (n %% 2L == 1L) {
    if (is.unsorted(x)) x <- sort.int(x, partial = half)
    x[half]
  } else {
    if (is.unsorted(x)) x <- sort.int(x, partial = half + 0:1)
    mean.default(x[half + 0:1])
  }
}
