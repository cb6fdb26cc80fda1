# The generation loop behind velmo(). Its arguments have been checked; this
# layer only runs them.
#
# The run lives in an environment that holds the last generation that was
# completely scored ("committed"): its population and fitness, the best
# individual so far, the history and the generator's state at that moment.
# Whatever stops the run (its rules, Ctrl-C, an error anywhere), the result
# is built from that state, so it can be resumed exactly as if the run had
# gone on.
evolve <- function(reference_data, gene_names, settings, generations, fitness,
                   monitor, cluster, progress, optimum, initial_population,
                   resume, checkpoint, checkpoint_every, call,
                   fingerprint = NULL) {
  started <- proc.time()[["elapsed"]]
  # Taken and handed to on.exit() in one step: an interrupt cannot leave
  # the lock behind.
  suspendInterrupts({
    lock <- claim_checkpoint(checkpoint)
    on.exit(release_checkpoint(lock), add = TRUE)
  })
  run <- new.env(parent = emptyenv())
  run$settings <- settings
  run$optimum <- optimum
  run$call <- call
  run$fingerprint <- fingerprint
  run$gene_names <- gene_names
  run$started <- started
  run$generation <- NA_integer_
  enter_stage(run, "initialization")

  run$adaptive <- identical(settings$mutation_sd, "adaptive")
  run$units <- if (run$adaptive) {
    gene_units(reference_data, settings$lower, settings$upper,
               pooled = identical(settings$fitness, "built-in") && is.null(settings$lower))
  }
  # Restarts draw their first population as the run drew its own.
  run$pool <- reference_data

  evaluator <- fitness_evaluator(reference_data, cluster, fitness)
  on.exit(evaluator$finish(), add = TRUE)

  first <- if (is.null(resume)) 0L else resume$generations
  generations <- first + generations
  run$settings$generations <- as.double(generations)
  bar <- if (progress && generations > first) {
    start_progress(generations - first, generations, environment())
  }

  stopped <- NULL
  withCallingHandlers(
    tryCatch({
      if (is.null(resume)) {
        start_run(run, reference_data, initial_population, evaluator)
        said <- call_monitor(monitor, run, bar)
        fresh <- TRUE
      } else {
        suspendInterrupts(continue_run(run, resume))
        said <- NULL
        fresh <- FALSE
      }
      show_progress(bar, run)
      repeat {
        stopped <- stop_rule(run, generations, said, fresh)
        if (!is.null(stopped)) break
        next_generation(run, evaluator)
        fresh <- TRUE
        said <- call_monitor(monitor, run, bar)
        show_progress(bar, run, run$generation - first, environment())
        if (!is.null(checkpoint) && run$generation %% checkpoint_every == 0L) {
          enter_stage(run, "checkpoint")
          write_checkpoint(run_result(run, "checkpoint", evaluator), checkpoint)
          enter_stage(run, "bookkeeping")
        }
      }
    }, interrupt = function(condition) {
      stopped <<- "interrupt"
    }),
    error = function(condition) {
      if (inherits(condition, "velmo_run_error")) return()
      fail_run(run, condition, evaluator, checkpoint)
    }
  )
  if (!is.null(bar)) finish_progress(bar, environment())

  if (is.na(run$generation)) {
    # Interrupted before the first population was scored: there is nothing
    # to return, so the interrupt goes on as if it had not been caught.
    signalCondition(structure(class = c("interrupt", "condition"),
                              list(message = "", call = NULL)))
    invokeRestart("abort")
  }
  result <- close_run(run, stopped, evaluator, checkpoint)
  if (identical(stopped, "interrupt")) {
    velmo_warn(sprintf(paste0("velmo() was interrupted; returning the run up ",
                              "to generation %d, which `resume` can continue."),
                       result$generations))
  }
  result
}

# Generation 0: the first population, drawn or given, and its fitness. With
# no generator state yet, one is made the way R would make it at the first
# draw, so that the run's starting state can be recorded.
start_run <- function(run, reference_data, initial_population, evaluator) {
  if (is.null(current_seed())) set.seed(NULL)
  run$seed_start <- current_seed()
  run$elapsed_before <- 0
  run$cluster_used <- FALSE
  run$evaluations <- 0
  run$scored <- 0
  new_history(run, 0L)
  s <- run$settings
  run$counts <- breeding_counts(s, 1)
  if (run$adaptive) run$search <- new_search(run$units, s$genes)
  population <- if (is.null(initial_population)) {
    first_population(run, reference_data, s$population_size)
  } else {
    unname(initial_population)
  }
  if (!is.null(run$gene_names)) colnames(population) <- run$gene_names
  enter_stage(run, "fitness", 0L)
  fitness <- score_rows(run, evaluator, population, 0L)
  run$step <- if (run$adaptive) step_size(run$search) else run$settings$mutation_sd
  commit(run, 0L, population, fitness, evaluator, NA_real_)
}

# A first population of `size` individuals drawn by the initialisation
# routine: from the reference data, or from a pool of points uniform in the
# box (brought into the box where reference data reaches beyond it).
first_population <- function(run, reference_data, size) {
  s <- run$settings
  pool <- if (is.null(reference_data)) {
    box_pool(s$lower, s$upper, size)
  } else {
    reference_data
  }
  population <- initialize_population_cpp(pool, size)
  if (!is.null(s$lower)) population <- keep_in_box(population, s$lower, s$upper, "clamp")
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

continue_run <- function(run, resume) {
  run$seed_start <- resume$seed_start
  run$elapsed_before <- as.double(resume$elapsed, units = "secs")
  run$cluster_used <- isTRUE(resume$cluster)
  sign <- fitness_sign(run$settings)
  run$population <- resume$population
  run$fitness <- sign * resume$fitness
  run$generation <- resume$generations
  run$best <- unname(resume$best)
  run$best_fitness <- sign * resume$best_fitness
  run$best_generation <- resume$best_generation
  run$seed_end <- resume$seed_end
  run$evaluations <- resume$evaluations %||% 0
  run$scored <- 0
  h <- resume$history
  n <- nrow(h)
  run$history <- list(generation = h$generation, best = sign * h$best,
                      mean = sign * h$mean, median = sign * h$median,
                      best_so_far = sign * h$best_so_far, step = h$step,
                      evaluations = h$evaluations %||% rep(NA_real_, n),
                      restart = h$restart %||% integer(n))
  run$history_length <- n
  state <- resume$search_state
  run$counts <- state$counts %||% breeding_counts(run$settings, 1)
  run$search <- state$search
  run$pending_restart <- isTRUE(state$pending_restart)
  run$step <- state$step %||% run$settings$mutation_sd
  restore_seed(resume$seed_end)
}

# One generation: a round of selection, crossover, mutation and
# replacement, then the fitness of the rows replacement wrote and elitism;
# or, once an adaptive search has settled, a fresh first population twice
# the size. Intermediate matrices are never bound longer than they are
# needed. This runs once per generation, where every R function call costs
# time beside the routines', so it calls as few as it can.
next_generation <- function(run, evaluator) {
  if (isTRUE(run$pending_restart)) return(restart_search(run, evaluator))
  s <- run$settings
  k <- run$counts
  generation <- run$generation + 1L
  enter_stage(run, "breeding", generation)
  fitness <- run$fitness
  check_eligible_parents(fitness, k$num_parents, run$generation)
  elites <- elite_rows(fitness, k$elitism)
  if (length(elites) > 0L) {
    elite_population <- run$population[elites, , drop = FALSE]
    elite_fitness <- fitness[elites]
  }

  search <- run$search
  parents <- selection_cpp(run$population, fitness, k$num_parents)
  if (!is.null(search) && search$encoded) {
    search <- learn_spread(search, parents)
    # The fitness a new row must beat to count as a success: that of the
    # worst parent.
    # Selection returns the parents best first, so that this is the
    # fitness of each parent row, and crossover's draws (made here and
    # undone) tell which two parents each offspring has.
    parent_fitness <- sort.int(fitness[fitness < Inf & !is.na(fitness)],
                               method = "radix")[seq_len(k$num_parents)]
    pairs <- crossover_pairs(k$num_offspring, k$num_parents)
    threshold <- parent_mark(parent_fitness, pairs)
    # Parents that agree in fitness for a few generations running have
    # settled in one basin (a single generation can be a fluke of elites
    # copied over).
    flat <- parent_fitness[k$num_parents] - parent_fitness[1L] <=
      search_defaults$flat * abs(parent_fitness[1L])
    search$flat <- if (isTRUE(flat)) (search$flat %||% 0L) + 1L else 0L
  }
  offspring <- crossover_cpp(parents, k$num_offspring)
  parents <- NULL
  step <- if (is.null(search)) run$step else step_sd(search)
  # In genes' units the steps are one factor times the units, whose
  # replicated rows are kept for the run.
  scale <- mutation_scale(step)
  gene_scale <- NULL
  if (!is.null(search) && !search$encoded) {
    scale <- min(search$sigma, search_defaults$sigma_max) / 0.1
    # One unit for all genes (the built-in squared error's) needs no rows.
    if (any(search$units != search$units[1L])) {
      gene_scale <- unit_rows(run, offspring)
    } else {
      scale <- scale * search$units[1L]
    }
  }
  # Which offspring mutation moved, where some may be left as they were:
  # only those tell whether the steps are too long.
  track <- !is.null(search) && (1 - k$rate)^ncol(offspring) > 1e-6
  if (track) before <- offspring
  offspring <- mutate_offspring(offspring, k$rate, scale,
                                zeros_for(run, offspring),
                                if (!is.null(search) && search$encoded) encoding_of(search),
                                s$lower, s$upper, gene_scale)
  if (track) {
    moved_rows <- rowSums(offspring != before, na.rm = TRUE) > 0
    before <- NULL
  }
  size <- nrow(run$population)
  targets <- replacement_targets(k$num_replaced, size)
  rows <- if (s$rescore) seq_len(size) else targets$rows
  population <- replacement_cpp(run$population, offspring, k$num_replaced)
  offspring <- NULL

  enter_stage(run, "fitness")
  if (length(rows) == size) {
    fitness <- score_rows(run, evaluator, population, generation)
  } else if (length(rows) > 0L) {
    fitness[rows] <- score_rows(run, evaluator,
                                population[rows, , drop = FALSE], generation)
  }
  if (!is.null(search) && search$encoded) {
    keep <- if (track) moved_rows[targets$source] else rep(TRUE, length(targets$rows))
    search <- adapt_sigma(search, fitness[targets$rows[keep]],
                          threshold[targets$source[keep]])
  }
  if (length(elites) > 0L) {
    # Rcpp leaves a routine's result marked as shared, so this write copies
    # the population once.
    worst <- worst_rows(fitness, length(elites))
    population[worst, ] <- elite_population
    fitness[worst] <- elite_fitness
  }
  run$next_search <- search
  commit(run, generation, population, fitness, evaluator,
         if (length(step) == 1L) step else if (!is.null(search)) step_size(search) else NA_real_)
}

# The rows that replacement_cpp() will write, from the same uniform draws it
# makes, drawn here and then undone so that the routine makes them again:
# `rows`, the distinct rows in ascending order, and `source`, the offspring
# each of them ends up holding (the last one drawn for it).
replacement_targets <- function(n, size) {
  if (n <= 0L) return(list(rows = integer(0), source = integer(0)))
  seed <- current_seed()
  u <- stats::runif(n)
  restore_seed(seed)
  target <- as.integer(floor(u * size)) + 1L
  last <- !duplicated(target, fromLast = TRUE)
  order <- order(target[last])
  list(rows = target[last][order], source = which(last)[order])
}

# The parent rows crossover_cpp() will blend into each offspring, from the
# same uniform draws, made here and undone: a matrix of n rows (a, b).
crossover_pairs <- function(n, parents) {
  if (n <= 0L) return(matrix(integer(0), 0L, 2L))
  seed <- current_seed()
  u <- stats::runif(2 * n)
  restore_seed(seed)
  matrix(as.integer(floor(u * parents)) + 1L, ncol = 2L, byrow = TRUE)
}

# A fresh start once the search has settled: a new first population, twice
# as large as the last (up to a limit), drawn the way the first one was; the
# best individual so far stays the run's best.
restart_search <- function(run, evaluator) {
  s <- run$settings
  generation <- run$generation + 1L
  enter_stage(run, "breeding", generation)
  restarts <- run$search$restarts + 1L
  counts <- restart_counts(run)
  population <- first_population(run, run$pool, counts$size)
  if (!is.null(run$gene_names)) colnames(population) <- run$gene_names
  enter_stage(run, "fitness")
  fitness <- score_rows(run, evaluator, population, generation)
  # Applied by commit(), in one step with the population.
  run$next_counts <- counts
  run$next_search <- new_search(run$units, s$genes, restarts)
  run$restarting <- TRUE
  commit(run, generation, population, fitness, evaluator,
         step_size(run$next_search))
}

# Fitness of some rows, counted; in the run's own sign (lower is better).
score_rows <- function(run, evaluator, population, generation) {
  fitness <- evaluator$evaluate(population, generation)
  # Counted into the run's evaluations when the generation is committed.
  run$scored <- run$scored + nrow(population)
  if (isTRUE(run$settings$maximise)) -fitness else fitness
}

# +1 for a run that minimises, -1 for one that maximises: the run works with
# fitness times this sign, lower always better, and shows the user's own.
fitness_sign <- function(settings) {
  if (isTRUE(settings$maximise)) -1 else 1
}

# Records a scored generation as the run's latest; `step` is the mutation
# step that bred it (NA for the first population and for per-gene steps).
commit <- function(run, generation, population, fitness, evaluator, step) {
  # An interrupt waits until the generation is recorded whole, so a run
  # stopped at any instant is one that resumes exactly.
  suspendInterrupts({
    previous_best <- run$best_fitness
    if (is.null(previous_best)) previous_best <- NA_real_
    row <- which.min(fitness)
    own_best <- NA_real_
    if (length(row) == 1L) {
      own_best <- fitness[row]
    }
    search <- run$next_search
    restarted <- isTRUE(run$restarting)
    if (!is.null(search)) {
      if (!search$encoded && generation > 0L && !restarted) {
        search <- adapt_factor(search, improved(own_best, previous_best))
      }
      search <- track_stall(search, own_best, run$settings$genes)
    }
    if (length(row) == 1L) {
      # Strictly better only: on ties the earliest generation keeps the title.
      if (is.null(run$best) || is.na(run$best_fitness) || own_best < run$best_fitness) {
        run$best <- population[row, ]
        run$best_fitness <- own_best
        run$best_generation <- generation
      }
    } else if (is.null(run$best)) {
      # Nothing comparable (all NaN): keep the first row so the result is whole.
      run$best <- population[1L, ]
      run$best_fitness <- fitness[1L]
      run$best_generation <- generation
    }
    run$evaluations <- run$evaluations + run$scored
    run$scored <- 0
    if (!is.null(run$next_counts)) run$counts <- run$next_counts
    run$next_counts <- NULL
    append_history(run, generation, own_best, mean(fitness),
                   fitness_median(fitness), run$best_fitness, step,
                   run$evaluations, if (restarted) 1L else 0L)
    if (!is.null(search)) {
      run$search <- search
      run$step <- step_size(search)
      run$pending_restart <- run$settings$restarts &&
        should_restart(search, run$settings$genes, run$counts$size)
    }
    run$next_search <- NULL
    run$restarting <- FALSE
    run$population <- population
    run$fitness <- fitness
    run$generation <- generation
    settle_generator()
    run$seed_end <- current_seed()
    if (!run$cluster_used) run$cluster_used <- evaluator$used()
    enter_stage(run, "bookkeeping")
    invisible(run)
  })
}

improved <- function(own_best, previous_best) {
  !is.na(own_best) && (is.na(previous_best) || own_best < previous_best)
}

# stats::median() of a double vector, value for value, without its generic
# dispatch and checks, which cost more than the sort on small populations.
fitness_median <- function(x) {
  n <- length(x)
  if (n == 0L || anyNA(x)) return(NA_real_)
  half <- (n + 1L) %/% 2L
  if (n %% 2L == 1L) {
    sort.int(x, partial = half)[half]
  } else {
    mean(sort.int(x, partial = half + 0:1)[half + 0:1])
  }
}

# Why the run stops after the generation just committed, or NULL to go on.
# A resumed run has no new generation to judge before its first one, so
# only the number of generations and the budget can stop it then. The
# budget is never exceeded: a run stops when the next generation could
# score more rows than remain.
stop_rule <- function(run, generations, said, fresh) {
  s <- run$settings
  g <- run$generation
  target <- fitness_sign(s) * s$target
  if (isFALSE(said)) return("monitor")
  if (fresh && target > -Inf && isTRUE(run$best_fitness <= target)) return("target")
  if (g >= generations) return("generations")
  if (fresh && g - run$best_generation >= s$patience) return("patience")
  if (run$evaluations + next_cost(run) > s$max_evaluations) {
    # A restart that would not fit breeds on instead, if that fits.
    if (isTRUE(run$pending_restart)) {
      run$pending_restart <- FALSE
      if (run$evaluations + next_cost(run) <= s$max_evaluations) return(NULL)
    }
    return("evaluations")
  }
  NULL
}

# The counts of the next restart: each one doubles the population, up to
# 2^max_doublings times the first.
restart_counts <- function(run) {
  restarts <- run$search$restarts + 1L
  breeding_counts(run$settings, 2^min(restarts, search_defaults$max_doublings))
}

# The most rows the next generation can score.
next_cost <- function(run) {
  k <- run$counts
  if (isTRUE(run$pending_restart)) return(restart_counts(run)$size)
  size <- nrow(run$population)
  if (run$settings$rescore) size else min(k$num_replaced, size)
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

# Whatever random numbers the monitor draws, the run continues from the
# generator state the operators left. The progress bar is cleared first so
# that what the monitor prints stands on lines of its own.
call_monitor <- function(monitor, run, bar) {
  if (is.null(monitor)) return(NULL)
  if (!is.null(bar)) clear_progress(bar)
  enter_stage(run, "monitor")
  seed <- current_seed()
  on.exit(restore_seed(seed), add = TRUE)
  said <- monitor(list(
    generation = run$generation,
    population = run$population,
    fitness = fitness_sign(run$settings) * run$fitness,
    best = name_genes(run$best, run$gene_names),
    best_fitness = fitness_sign(run$settings) * run$best_fitness,
    best_generation = run$best_generation
  ))
  enter_stage(run, "bookkeeping")
  said
}

# The error that ends a failed run names the generation and what was being
# done, and carries the run up to the last committed generation.
fail_run <- function(run, condition, evaluator, checkpoint) {
  failure <- stage_failure(run, conditionMessage(condition))
  result <- NULL
  if (!is.na(run$generation)) {
    result <- run_result(run, "error", evaluator)
    if (!is.null(checkpoint) && run$stage != "checkpoint") {
      try(write_checkpoint(result, checkpoint), silent = TRUE)
    }
  }
  stop(velmo_error(failure$message, result, failure$generation, condition))
}

run_result <- function(run, stopped, evaluator) {
  n <- run$history_length
  h <- run$history
  sign <- fitness_sign(run$settings)
  for (column in c("best", "mean", "median", "best_so_far")) h[[column]] <- sign * h[[column]]
  elapsed <- run$elapsed_before + proc.time()[["elapsed"]] - run$started
  new_velmo(
    best = name_genes(run$best, run$gene_names),
    best_fitness = sign * run$best_fitness,
    best_generation = run$best_generation,
    history = data.frame(lapply(h, `[`, seq_len(n))),
    population = run$population,
    fitness = sign * run$fitness,
    optimum = run$optimum,
    generations = run$generation,
    evaluations = run$evaluations,
    stopped = stopped,
    settings = run$settings,
    search_state = list(counts = run$counts, search = run$search,
                        pending_restart = isTRUE(run$pending_restart),
                        step = run$step),
    seed_start = run$seed_start,
    seed_end = run$seed_end,
    cluster = run$cluster_used || evaluator$used(),
    call = run$call,
    elapsed = as.difftime(elapsed, units = "secs"),
    fingerprint = run$fingerprint
  )
}

name_genes <- function(individual, gene_names) {
  names(individual) <- gene_names
  individual
}
