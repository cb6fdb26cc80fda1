# The run around the generations behind velmo(): its start or resumption,
# the loop that asks for one generation after another (R/generation.R makes
# each) until a rule stops it, and its end. Its arguments have been checked;
# this layer only runs them.
#
# The run lives in an environment: fixed parts set once by new_run(), and
# `state`, the last generation that was completely scored ("committed"),
# its population and fitness, the best individual so far and the
# generator's state at that moment. Whatever stops the run (its rules,
# Ctrl-C, an error anywhere), the result is built from that state, so it can
# be resumed exactly as if the run had gone on.
evolve <- function(reference_data, gene_names, settings, generations, fitness,
                   monitor, cluster, progress, optimum, initial_population,
                   resume, checkpoint, checkpoint_every, call,
                   fingerprint = NULL, timeout = Inf, packages = NULL,
                   largest = NULL, centred = NULL) {
  started <- proc.time()[["elapsed"]]
  # Taken and handed to on.exit() in one step: an interrupt cannot leave
  # the lock behind.
  suspendInterrupts({
    lock <- claim_checkpoint(checkpoint)
    on.exit(release_checkpoint(lock), add = TRUE)
  })
  first <- if (is.null(resume)) 0L else resume$generations
  generations <- first + generations
  settings$generations <- as.double(generations)
  run <- new_run(reference_data, gene_names, settings, optimum, call,
                 fingerprint, started, largest, centred)
  enter_stage(run, "initialization")

  steady <- identical(settings$schedule, "steady")
  evaluator <- if (steady) {
    steady_evaluator(cluster, fitness, timeout)
  } else {
    fitness_evaluator(reference_data, cluster, fitness, timeout, packages)
  }
  # Blocks a cluster sent again, over every call that made the run.
  evaluator$retried_before <- as.integer(resume$cluster_retries %||% 0L)
  on.exit(evaluator$finish(), add = TRUE)

  bar <- if (progress && generations > first) {
    start_progress(generations - first, generations, environment(),
                   settings$max_evaluations, resume$evaluations)
  }

  stopped <- NULL
  watched <- !is.null(monitor) || !is.null(bar)
  # A monitor sees the whole run; a bar alone, what it shows.
  whole <- !is.null(monitor)
  withCallingHandlers(
    tryCatch({
      if (is.null(resume)) {
        start_run(run, initial_population, evaluator)
        # The run as the monitor and the bar see it, made once a generation
        # and only for them.
        view <- if (watched) user_view(run, whole)
        monitor_said <- call_monitor(monitor, run, bar, view)
        judged <- TRUE
      } else {
        suspendInterrupts(continue_run(run, resume))
        view <- if (watched) user_view(run, whole)
        monitor_said <- NULL
        judged <- FALSE
      }
      show_progress(bar, view)
      repeat {
        kind <- next_kind(run)
        stopped <- stop_reason(run, kind, generations, monitor_said, judged)
        if (!is.null(stopped)) break
        if (steady) steady_generation(run, evaluator) else next_generation(run, evaluator, kind)
        judged <- TRUE
        if (watched) {
          view <- user_view(run, whole)
          if (whole) monitor_said <- call_monitor(monitor, run, bar, view)
          show_progress(bar, view, run$state$generation - first, environment())
        }
        if (!is.null(checkpoint) && run$state$generation %% checkpoint_every == 0L) {
          enter_stage(run, "checkpoint")
          write_checkpoint(run_result(run, "checkpoint", evaluator), checkpoint)
          enter_stage(run, "bookkeeping")
        }
      }
      if (steady) steady_drain(run)
    }, interrupt = function(condition) {
      stopped <<- "interrupt"
    }),
    error = function(condition) {
      if (inherits(condition, "velmo_run_error")) return()
      fail_run(run, condition, evaluator, checkpoint)
    }
  )
  if (!is.null(bar)) finish_progress(bar, environment(), stopped)

  if (is.null(run$state)) {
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

# The run's fixed parts, set once: what every generation reads but none
# changes. The state itself comes from start_run() or continue_run(), each
# through commit() or run_state(). `largest`, the reference data's largest
# value in absolute value, and `centred`, its centred_error(), where velmo()
# has them, spare the units passes over the data.
new_run <- function(reference_data, gene_names, settings, optimum, call,
                    fingerprint, started, largest = NULL, centred = NULL) {
  run <- new.env(parent = emptyenv())
  run$settings <- settings
  run$optimum <- optimum
  run$call <- call
  run$fingerprint <- fingerprint
  run$gene_names <- gene_names
  run$started <- started
  run$state <- NULL
  adaptive <- identical(settings$mutation_sd, "adaptive")
  run$units <- if (adaptive) {
    gene_units(reference_data, settings$lower, settings$upper,
               pooled = pooled_units(settings), largest = largest,
               centred = centred)
  }
  # Restarts draw their first population as the run drew its own.
  run$pool <- reference_data
  # The target in the run's own sign (lower is better).
  run$target <- fitness_sign(settings) * settings$target
  run
}

# Generation 0: the first population, drawn or given, and its fitness. With
# no generator state yet, one is made the way R would make it at the first
# draw, so that the run's starting state can be recorded.
start_run <- function(run, initial_population, evaluator) {
  if (is.null(current_seed())) set.seed(NULL)
  run$seed_start <- current_seed()
  run$elapsed_before <- 0
  new_history(run, 0L)
  s <- run$settings
  counts <- breeding_counts(s, 1)
  search <- if (!is.null(run$units)) new_search(run$units, s$genes)
  population <- if (is.null(initial_population)) {
    first_population(run, s$population_size)
  } else {
    with_suggestions(initial_population, s$population_size, run)
  }
  enter_stage(run, "fitness", 0L)
  fitness <- score_rows(run, evaluator, population, 0L)
  commit(run, list(generation = 0L, population = population,
                   fitness = fitness, search = search, counts = counts,
                   scored = nrow(population), restarted = FALSE,
                   step = NA_real_, failed = failed_count(fitness, s)),
         evaluator)
}

# The state of a run given as `resume`, brought into the run's own sign.
continue_run <- function(run, resume) {
  run$seed_start <- resume$seed_start
  run$elapsed_before <- as.double(resume$elapsed, units = "secs")
  sign <- fitness_sign(run$settings)
  h <- resume$history
  n <- nrow(h)
  run$history <- list(generation = h$generation, best = sign * h$best,
                      mean = sign * h$mean, median = sign * h$median,
                      best_so_far = sign * h$best_so_far, step = h$step,
                      evaluations = h$evaluations %||% rep(NA_real_, n),
                      restart = h$restart %||% integer(n))
  run$history_length <- n
  kept <- resume$search_state
  run$state <- run_state(
    generation = resume$generations,
    population = resume$population,
    fitness = sign * resume$fitness,
    best = unname(resume$best),
    best_fitness = sign * resume$best_fitness,
    best_generation = resume$best_generation,
    evaluations = resume$evaluations %||% 0,
    counts = kept$counts %||% breeding_counts(run$settings, 1),
    search = kept$search,
    seed_end = resume$seed_end,
    cluster_used = isTRUE(resume$cluster),
    failed = kept$failed %||% 0
  )
  restore_seed(resume$seed_end)
}

# +1 for a run that minimises, -1 for one that maximises: the run works with
# fitness times this sign, lower always better, and shows the user's own.
fitness_sign <- function(settings) {
  if (isTRUE(settings$maximise)) -1 else 1
}

# The committed state as the user sees it, in the objective's own sign: the
# one way out of the run's sign, for the monitor, the bar and the result.
# Without `whole`, only what the bar shows: a bar alone needs no copy of
# the fitness or of the best individual each generation.
user_view <- function(run, whole = TRUE) {
  state <- run$state
  sign <- fitness_sign(run$settings)
  if (!whole) {
    return(list(generation = state$generation,
                best_fitness = sign * state$best_fitness,
                evaluations = state$evaluations))
  }
  list(generation = state$generation,
       population = state$population,
       fitness = sign * state$fitness,
       best = name_genes(state$best, run$gene_names),
       best_fitness = sign * state$best_fitness,
       best_generation = state$best_generation,
       evaluations = state$evaluations)
}

# Why the run stops after the generation just committed, or NULL to go on;
# it only reads. A resumed run has no new generation to judge before its
# first one (`judged` is FALSE), so only the number of generations and the
# budget can stop it then. The budget is never exceeded: a run stops when
# the next generation could score more rows than remain.
stop_reason <- function(run, kind, generations, monitor_said, judged) {
  s <- run$settings
  state <- run$state
  if (isFALSE(monitor_said)) return("monitor")
  if (judged && run$target > -Inf && isTRUE(state$best_fitness <= run$target)) return("target")
  if (state$generation >= generations) return("generations")
  if (judged && state$generation - state$best_generation >= s$patience) return("patience")
  # Without a budget there is no next generation's cost to work out.
  if (s$max_evaluations < Inf &&
      state$evaluations + next_cost(run, kind) > s$max_evaluations) {
    return("evaluations")
  }
  NULL
}

# Whatever random numbers the monitor draws, the run continues from the
# generator state the operators left. The progress bar is cleared first so
# that what the monitor prints stands on lines of its own.
call_monitor <- function(monitor, run, bar, view = user_view(run)) {
  if (is.null(monitor)) return(NULL)
  if (!is.null(bar)) clear_progress(bar)
  enter_stage(run, "monitor")
  seed <- current_seed()
  on.exit(restore_seed(seed), add = TRUE)
  said <- monitor(view)
  enter_stage(run, "bookkeeping")
  said
}

# The error that ends a failed run names the generation and what was being
# done, and carries the run up to the last committed generation.
fail_run <- function(run, condition, evaluator, checkpoint) {
  failure <- stage_failure(run, conditionMessage(condition))
  result <- NULL
  if (!is.null(run$state)) {
    # Out of memory, even the result may not be had: the error still says
    # what happened, and the last checkpoint is kept.
    result <- tryCatch(run_result(run, "error", evaluator), error = function(e) NULL)
    if (!is.null(result) && !is.null(checkpoint) && run$stage != "checkpoint") {
      try(write_checkpoint(result, checkpoint), silent = TRUE)
    }
  }
  stop(new_run_error(failure$message, result, failure$generation, condition))
}

run_result <- function(run, stopped, evaluator) {
  state <- run$state
  view <- user_view(run)
  n <- run$history_length
  h <- run$history
  for (column in c("best", "mean", "median", "best_so_far")) {
    h[[column]] <- fitness_sign(run$settings) * h[[column]]
  }
  elapsed <- run$elapsed_before + proc.time()[["elapsed"]] - run$started
  new_velmo(
    best = view$best,
    best_fitness = view$best_fitness,
    best_generation = state$best_generation,
    # What data.frame() makes of these columns (plain vectors of one length,
    # with syntactic names), attribute for attribute, without its checks:
    # the result is made at every checkpoint too.
    history = structure(lapply(h, `[`, seq_len(n)), class = "data.frame",
                        row.names = if (n > 0L) c(NA_integer_, -n) else integer(0)),
    population = state$population,
    fitness = view$fitness,
    optimum = run$optimum,
    generations = state$generation,
    evaluations = state$evaluations,
    stopped = stopped,
    settings = run$settings,
    search_state = c(list(
      counts = state$counts, search = state$search,
      pending_restart = next_kind(run) == "restart",
      step = if (is.null(state$search)) run$settings$mutation_sd else step_size(state$search),
      failed = state$failed
    ), steady_arrivals(run)),
    seed_start = run$seed_start,
    seed_end = state$seed_end,
    cluster = state$cluster_used || evaluator$used(),
    call = run$call,
    elapsed = as.difftime(elapsed, units = "secs"),
    fingerprint = run$fingerprint,
    cluster_retries = (evaluator$retried_before %||% 0L) + evaluator$retried()
  )
}

name_genes <- function(individual, gene_names) {
  names(individual) <- gene_names
  individual
}
