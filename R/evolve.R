# The generation loop behind velmo(). Its arguments have been checked; this
# layer only runs them.
#
# The run lives in an environment that holds the last generation that was
# completely scored ("committed"): its population and fitness, the best
# individual so far, the history and the generator's state at that moment.
# Whatever stops the run (its rules, Ctrl-C, an error anywhere), the result
# is built from that state, so it can be resumed exactly as if the run had
# gone on.
evolve <- function(reference_data, settings, generations, fitness, monitor,
                   cluster, progress, optimum, initial_population, resume,
                   checkpoint, checkpoint_every, call, fingerprint = NULL) {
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
  run$gene_names <- rownames(reference_data)
  run$started <- started
  run$stage <- "initialization"
  run$generation <- NA_integer_

  run$adaptive <- identical(settings$mutation_sd, "adaptive")
  run$base_step <- if (run$adaptive) mutation_base(reference_data)

  evaluator <- fitness_evaluator(reference_data, cluster, fitness)
  on.exit(evaluator$finish(), add = TRUE)

  # Read by the progress bar from this frame when it redraws.
  generation <- 0L
  best_fitness <- NA_real_
  first <- if (is.null(resume)) 0L else resume$generations
  generations <- first + generations
  run$settings$generations <- as.double(generations)
  bar <- if (progress && generations > first) start_progress(generations - first, environment())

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
      generation <- run$generation
      best_fitness <- run$best_fitness
      repeat {
        stopped <- stop_rule(run, generations, said, fresh)
        if (!is.null(stopped)) break
        next_generation(run, evaluator)
        fresh <- TRUE
        said <- call_monitor(monitor, run, bar)
        run$stage <- "bookkeeping"
        generation <- run$generation
        best_fitness <- run$best_fitness
        if (!is.null(bar)) update_progress(bar, generation - first, environment())
        if (!is.null(checkpoint) && generation %% checkpoint_every == 0L) {
          run$stage <- "checkpoint"
          write_checkpoint(run_result(run, "checkpoint", evaluator), checkpoint)
        }
      }
    }, interrupt = function(condition) {
      stopped <<- "interrupt"
    }),
    error = function(condition) {
      if (inherits(condition, "velmo_error") &&
          !inherits(condition, "velmo_checkpoint_error")) return()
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
    warning(sprintf(paste0("velmo() was interrupted; returning the run up to ",
                           "generation %d, which `resume` can continue."),
                    result$generations), call. = FALSE)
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
  new_history(run, 0L)
  population <- if (is.null(initial_population)) {
    initialize_population_cpp(reference_data, run$settings$population_size)
  } else {
    unname(initial_population)
  }
  if (!is.null(run$gene_names)) colnames(population) <- run$gene_names
  run$stage <- "fitness"
  run$working_on <- 0L
  fitness <- evaluator$evaluate(population, 0L)
  run$step <- if (run$adaptive) run$base_step else run$settings$mutation_sd
  commit(run, 0L, population, fitness, evaluator, NA_real_)
}

continue_run <- function(run, resume) {
  run$seed_start <- resume$seed_start
  run$elapsed_before <- as.double(resume$elapsed, units = "secs")
  run$cluster_used <- isTRUE(resume$cluster)
  run$population <- resume$population
  run$fitness <- resume$fitness
  run$generation <- resume$generations
  run$best <- unname(resume$best)
  run$best_fitness <- resume$best_fitness
  run$best_generation <- resume$best_generation
  run$seed_end <- resume$seed_end
  h <- resume$history
  n <- nrow(h)
  run$history <- list(generation = h$generation, best = h$best, mean = h$mean,
                      median = h$median, best_so_far = h$best_so_far,
                      step = h$step)
  run$history_length <- n
  # The step of the next generation follows from the last one and whether
  # the last generation improved, exactly as the run would have set it.
  run$step <- if (!run$adaptive) {
    run$settings$mutation_sd
  } else if (n == 1L) {
    run$base_step
  } else {
    adapt_step(h$step[n], improved(h$best[n], h$best_so_far[n - 1L]),
               run$base_step)
  }
  restore_seed(resume$seed_end)
}

# One round of selection, crossover, mutation and replacement, then the
# new population's fitness and elitism. Intermediate matrices are never
# bound longer than they are needed. This runs once per generation, where every R function call
# costs time beside the routines', so it calls as few as it can.
next_generation <- function(run, evaluator) {
  s <- run$settings
  generation <- run$generation + 1L
  run$working_on <- generation
  run$stage <- "breeding"
  fitness <- run$fitness
  eligible <- sum(fitness < Inf, na.rm = TRUE)
  if (eligible < s$num_parents) {
    stop(sprintf(paste0("only %d of the %d individuals of generation %d have ",
                        "a fitness below Inf, but `num_parents` is %d."),
                 eligible, length(fitness), run$generation, s$num_parents),
         call. = FALSE)
  }
  elites <- elite_rows(fitness, s$elitism)
  if (length(elites) > 0L) {
    elite_population <- run$population[elites, , drop = FALSE]
    elite_fitness <- fitness[elites]
  }

  offspring <- crossover_cpp(selection_cpp(run$population, fitness, s$num_parents),
                             s$num_offspring)
  step <- run$step
  scale <- mutation_scale(step)
  if (!is.null(scale) && is.null(run$zeros)) {
    run$zeros <- matrix(-0, s$num_offspring, ncol(offspring))
  }
  offspring <- mutate_offspring(offspring, s$mutation_rate, scale, run$zeros)
  population <- replacement_cpp(run$population, offspring, s$num_replaced)
  offspring <- NULL

  run$stage <- "fitness"
  fitness <- evaluator$evaluate(population, generation)
  if (length(elites) > 0L) {
    # Rcpp leaves a routine's result marked as shared, so this write copies
    # the population once.
    worst <- worst_rows(fitness, length(elites))
    population[worst, ] <- elite_population
    fitness[worst] <- elite_fitness
  }
  commit(run, generation, population, fitness, evaluator,
         if (length(step) == 1L) step else NA_real_)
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
    append_history(run, generation, own_best, mean(fitness),
                   fitness_median(fitness), run$best_fitness, step)
    if (run$adaptive && generation > 0L) {
      run$step <- adapt_step(run$step, improved(own_best, previous_best),
                             run$base_step)
    }
    run$population <- population
    run$fitness <- fitness
    run$generation <- generation
    settle_generator()
    run$seed_end <- current_seed()
    if (!run$cluster_used) run$cluster_used <- evaluator$used()
    run$stage <- "monitor"
    invisible(run)
  })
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
# only the number of generations can stop it then.
stop_rule <- function(run, generations, said, fresh) {
  s <- run$settings
  g <- run$generation
  if (isFALSE(said)) return("monitor")
  if (fresh && s$target > -Inf && isTRUE(run$best_fitness <= s$target)) return("target")
  if (g >= generations) return("generations")
  if (fresh && g - run$best_generation >= s$patience) return("patience")
  NULL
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

# The adaptive step starts at a tenth of the reference data's pooled
# within-gene standard deviation, so a run behaves alike whatever the data's
# units. The data is scaled by its largest value first so that no sum can
# overflow; data without spread falls back to the size of its values, then
# to 1, so that a step never starts at 0.
mutation_base <- function(reference_data) {
  largest <- max(-min(reference_data), max(reference_data))
  spread <- NA_real_
  if (largest > 0 && ncol(reference_data) > 1L) {
    x <- reference_data / largest
    spread <- largest * sqrt(sum((x - rowMeans(x))^2) /
                               (nrow(x) * (ncol(x) - 1)))
  }
  if (!is.finite(spread) || spread == 0) {
    spread <- largest * sqrt(mean((reference_data / largest)^2))
  }
  if (!is.finite(spread) || spread == 0) spread <- 1
  0.1 * spread
}

# A success rule: a generation that improved on the best fitness so far
# lengthens the step by 10%, one that did not shortens it by a sixth. The
# step never exceeds its start, where long steps only scatter a population
# that has settled, and never falls below 1e-8 of it, so it can always grow
# back.
adapt_step <- function(step, improved, base) {
  if (improved) min(base, step * 1.1) else max(base * 1e-8, step / 1.2)
}

improved <- function(own_best, previous_best) {
  !is.na(own_best) && (is.na(previous_best) || own_best < previous_best)
}

# Mutation's compiled routine adds steps of standard deviation 0.1. Another
# step mutates a matrix of negative zeros instead, with exactly the draws it
# would make on the offspring, and adds the scaled steps: a cell the routine
# leaves alone adds -0, which leaves every value as it was (-0 included).
mutation_scale <- function(step) {
  if (all(step == 0.1)) NULL else step / 0.1
}

# The steps are never bound to a name, so each arithmetic result reuses the
# memory of the temporary before it: with the zeros kept for the whole run,
# mutation holds no more than two offspring-sized matrices besides them.
mutate_offspring <- function(offspring, rate, scale,
                             zeros = matrix(-0, nrow(offspring), ncol(offspring))) {
  if (is.null(scale)) return(mutation_cpp(offspring, rate))
  if (length(scale) == 1L) {
    offspring + mutation_cpp(zeros, rate) * scale
  } else {
    offspring + mutation_cpp(zeros, rate) * rep(scale, each = nrow(offspring))
  }
}

# Whatever random numbers the monitor draws, the run continues from the
# generator state the operators left. The progress bar is cleared first so
# that what the monitor prints stands on lines of its own.
call_monitor <- function(monitor, run, bar) {
  if (is.null(monitor)) return(NULL)
  if (!is.null(bar)) clear_progress(bar)
  seed <- current_seed()
  on.exit(restore_seed(seed), add = TRUE)
  monitor(list(
    generation = run$generation,
    population = run$population,
    fitness = run$fitness,
    best = name_genes(run$best, run$gene_names),
    best_fitness = run$best_fitness,
    best_generation = run$best_generation
  ))
}

# The error that ends a failed run names the generation and what was being
# done, and carries the run up to the last committed generation.
fail_run <- function(run, condition, evaluator, checkpoint) {
  g <- run$working_on %||% 0L
  message <- conditionMessage(condition)
  text <- switch(
    run$stage,
    initialization = sprintf("Drawing the first population failed: %s", message),
    breeding = sprintf("Breeding generation %d failed: %s", g, message),
    fitness = sprintf("Fitness evaluation failed in generation %d: %s", g, message),
    monitor = sprintf("`monitor` failed in generation %d: %s", run$generation, message),
    checkpoint = sprintf("Writing the checkpoint failed in generation %d: %s",
                         run$generation, message),
    sprintf("velmo() failed after generation %d: %s", run$generation, message)
  )
  result <- NULL
  if (!is.na(run$generation)) {
    result <- run_result(run, "error", evaluator)
    if (!is.null(checkpoint) && run$stage != "checkpoint") {
      try(write_checkpoint(result, checkpoint), silent = TRUE)
    }
  }
  stop(velmo_error(text, result, if (run$stage %in% c("monitor", "checkpoint")) {
    run$generation
  } else {
    g
  }, condition))
}

run_result <- function(run, stopped, evaluator) {
  n <- run$history_length
  h <- run$history
  elapsed <- run$elapsed_before + proc.time()[["elapsed"]] - run$started
  new_velmo(
    best = name_genes(run$best, run$gene_names),
    best_fitness = run$best_fitness,
    best_generation = run$best_generation,
    history = data.frame(lapply(h, `[`, seq_len(n))),
    population = run$population,
    fitness = run$fitness,
    optimum = run$optimum,
    generations = run$generation,
    stopped = stopped,
    settings = run$settings,
    seed_start = run$seed_start,
    seed_end = run$seed_end,
    cluster = run$cluster_used || evaluator$used(),
    call = run$call,
    elapsed = as.difftime(elapsed, units = "secs"),
    fingerprint = run$fingerprint
  )
}

# The history grows with the generations actually run, doubling its room
# as needed, so an open-ended run allocates nothing up front.
new_history <- function(run, n) {
  run$history <- list(generation = integer(n), best = double(n),
                      mean = double(n), median = double(n),
                      best_so_far = double(n), step = double(n))
  run$history_length <- 0L
}

append_history <- function(run, generation, best, mean, median, best_so_far,
                           step) {
  # Taken out of the run while it is written, so each vector is modified in
  # place instead of copied.
  h <- run$history
  run$history <- NULL
  n <- run$history_length + 1L
  if (n > length(h$generation)) {
    room <- max(16L, 2L * length(h$generation))
    h <- lapply(h, function(x) {
      length(x) <- room
      x
    })
  }
  h$generation[n] <- generation
  h$best[n] <- best
  h$mean[n] <- mean
  h$median[n] <- median
  h$best_so_far[n] <- best_so_far
  h$step[n] <- step
  run$history <- h
  run$history_length <- n
}

name_genes <- function(individual, gene_names) {
  names(individual) <- gene_names
  individual
}

current_seed <- function() {
  get0(".Random.seed", envir = globalenv(), inherits = FALSE)
}

restore_seed <- function(seed) {
  if (is.null(seed)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  } else {
    assign(".Random.seed", seed, envir = globalenv())
  }
  settle_generator()
}

`%||%` <- function(x, y) if (is.null(x)) y else x
