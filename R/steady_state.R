# The steady-state schedule, velmo(schedule = "steady"): after the first
# population, individuals are bred and scored one at a time, with no
# barrier between generations. Each worker holds one individual; when one
# comes back it takes the place of the population's worst if it is better,
# the search adapts to it, and a new individual is bred from the population
# as it then stands and goes to the worker that freed up. For objectives
# whose time varies from point to point, no worker waits for the slowest
# individual of a generation.
#
# A "generation" of this schedule is the arrival of `num_replaced`
# individuals (at most the population's size), so that the history, the
# monitor, the progress bar and the stopping rules go on working by
# generations, and commit() records each one as it does a bred generation.
# The workers do not stop at that boundary: the individuals they hold are
# carried into the next generation.
#
# What decides the run is the seed and the order in which the individuals
# come back. The first individuals (as many as the pool holds: two per
# worker) are bred from the first population before any comes back; after
# that, exactly one is bred after
# each arrival (none once the run's last generation has all it needs), so
# the order of arrivals, which the result records, fixes every draw. In
# this session (no cluster) that order is the order of breeding, and a seed
# repeats the run; on workers it is whatever their timing makes it.

# The evaluator of a steady-state run: fitness_evaluator()'s interface
# (evaluate() scores the first population in blocks, as a generation's is
# scored; finish(); used()) and pool(), which hands out single
# individuals: in this session, over the workers of a PSOCK or FORK
# cluster (or a prepared one), or over the daemons of `cluster = "mirai"`.
# velmo() has refused every other cluster.
steady_evaluator <- function(cluster, fitness, timeout = Inf) {
  if (is.null(cluster)) {
    local <- local_evaluator(NULL, fitness)
    pool <- NULL
    local$pool <- function() {
      if (is.null(pool)) pool <<- serial_pool(local$evaluate)
      pool
    }
    return(local)
  }
  owned <- !inherits(cluster, "velmo_cluster")
  prepared <- if (identical(cluster, "mirai")) {
    open_daemons(NULL, fitness, timeout)
  } else if (owned) {
    open_cluster(cluster, fitness = fitness, timeout = timeout)
  } else {
    check_prepared_cluster(cluster, NULL, fitness)
    cluster
  }
  used <- FALSE
  pool <- NULL
  finished <- FALSE
  list(
    evaluate = function(population, generation = NULL) {
      fitness <- cluster_fitness(prepared, population, "user_fitness", timeout)
      used <<- TRUE
      fitness
    },
    pool = function() {
      if (is.null(pool)) {
        pool <<- if (dispatch_mode(prepared$cluster) == "mirai") {
          mirai_pool(prepared, timeout)
        } else {
          socket_pool(prepared, timeout)
        }
        used <<- TRUE
      }
      pool
    },
    finish = function() {
      if (!finished) {
        finished <<- TRUE
        if (owned) release_cluster(prepared)
      }
      invisible(NULL)
    },
    used = function() used,
    retried = function() prepared$state$retried %||% 0L
  )
}

# Single individuals scored in this session: one at a time, as they are
# sent. `worker` 0 stands for this session.
serial_pool <- function(evaluate) {
  held <- NULL
  list(
    free = function() if (is.null(held)) 1L else 0L,
    pending = function() if (is.null(held)) 0L else 1L,
    send = function(id, row) held <<- list(id = id, row = row),
    receive = function() {
      h <- held
      held <<- NULL
      list(id = h$id, value = evaluate(h$row), worker = 0L)
    },
    drain = function() held <<- NULL
  )
}

# The next generation of a steady-state run, made and committed: arrivals
# until `num_replaced` individuals (at most the population's size) have come
# back, each judged and placed as it comes, a new one bred after each.
steady_generation <- function(run, evaluator) {
  state <- run$state
  s <- run$settings
  counts <- state$counts
  generation <- state$generation + 1L
  enter_stage(run, "breeding", generation)
  record <- steady_record(run, evaluator)
  pool <- record$pool
  population <- state$population
  fitness <- state$fitness
  search <- state$search
  axes <- !is.null(search) && search$encoded
  check_feasible_generation(fitness, counts$num_parents, state$generation,
                            isTRUE(s$maximise))
  # The axes follow the parents of the population as it stands at the
  # start of each generation, blended as a bred generation's are.
  if (axes) search <- learn_spread(search, selection_cpp(population, fitness, counts$num_parents))

  k <- min(counts$num_replaced, nrow(population))
  # Individuals for the next generation are bred only if it can run: then
  # the workers go on through the boundary; otherwise nothing is left on
  # them when the run ends.
  more <- generation < s$generations &&
    state$evaluations + 2 * k <= s$max_evaluations
  cap <- record$arrived + k + if (more) k else 0
  fill <- function() {
    while (pool$free() > 0L && record$bred < cap) {
      record$bred <- record$bred + 1
      child <- breed_one(run, population, fitness, search, counts)
      if (!is.null(run$gene_names)) colnames(child$row) <- run$gene_names
      assign(steady_key(record$bred), child, envir = record$flight)
      pool$send(record$bred, child$row)
    }
  }
  fill()
  scored <- double(k)
  for (i in seq_len(k)) {
    enter_stage(run, "fitness")
    arrival <- pool$receive()
    enter_stage(run, "breeding")
    name <- steady_key(arrival$id)
    child <- get(name, envir = record$flight, inherits = FALSE)
    rm(list = name, envir = record$flight)
    value <- if (isTRUE(s$maximise)) -arrival$value else arrival$value
    scored[i] <- value
    if (axes && child$moved) search <- steady_sigma(search, isTRUE(value < child$mark), k)
    worst <- worst_rows(fitness, 1L)
    row <- NA_integer_
    if (!is.na(value) && (is.na(fitness[worst]) || value < fitness[worst])) {
      population[worst, ] <- child$row
      fitness[worst] <- value
      row <- worst
    }
    record$arrived <- record$arrived + 1
    log_arrival(record, arrival$id, generation, arrival$worker, value, row)
    fill()
  }
  if (!is.null(search) && !axes) {
    search <- adapt_factor(search, improved(min_fitness(fitness), search$restart_best))
  }
  step <- if (!is.null(search)) {
    step_size(search)
  } else if (length(s$mutation_sd) == 1L) {
    s$mutation_sd
  } else {
    NA_real_
  }
  commit(run, list(generation = generation, population = population,
                   fitness = fitness, search = search, counts = counts,
                   scored = k, restarted = FALSE, step = step,
                   failed = failed_count(scored, s)),
         evaluator)
}

# One offspring of the population as it stands: the parents selection
# keeps, the midpoint of two of them that crossover draws, and mutation's
# step, as a bred generation makes each of its rows (no differential
# moves). `mark` is what it must beat to count as a success, the better of
# its two parents, from crossover's draws made here and undone; `moved`
# whether mutation moved it at all.
breed_one <- function(run, population, fitness, search, counts) {
  s <- run$settings
  axes <- !is.null(search) && search$encoded
  parents <- selection_cpp(population, fitness, counts$num_parents)
  mark <- NA_real_
  if (axes) {
    parent_fitness <- sort.int(fitness[fitness < Inf & !is.na(fitness)],
                               method = "radix")[seq_len(counts$num_parents)]
    mark <- parent_mark(parent_fitness, crossover_pairs(1L, counts$num_parents))
  }
  child <- round_genes(crossover_cpp(parents, 1L), s$integer)
  step <- if (is.null(search)) s$mutation_sd else step_sd(search)
  scale <- mutation_scale(step)
  gene_scale <- NULL
  if (!is.null(search) && !axes) {
    scale <- min(search$sigma, search_defaults$sigma_max) / 0.1
    if (any(search$units != search$units[1L])) {
      gene_scale <- search$units
    } else {
      scale <- scale * search$units[1L]
    }
  }
  before <- child
  child <- mutate_offspring(child, counts$rate, scale, zeros_for(run, child),
                            if (axes) encoding_of(search), s$lower, s$upper,
                            gene_scale, s$box_rule)
  child <- round_genes(child, s$integer)
  list(row = child, mark = mark, moved = any(child != before, na.rm = TRUE))
}

# The success rule of a bred generation, spread over its arrivals: each of
# the `k` arrivals of a generation moves sigma by a k-th of the step the
# generation's share of successes would, so that k arrivals with that share
# change it as one bred generation does. Only whether an arrival beat its
# mark counts, never by how much.
steady_sigma <- function(search, win, k) {
  d <- search_defaults
  sigma <- search$sigma * exp((as.double(win) - d$success_target) /
                                (d$damping * (1 - d$success_target) * k))
  search$sigma <- min(sigma, 1e6)
  search
}

# What a steady-state run keeps beside its state: the pool, the
# individuals in flight (each with its mark, by the number it was bred
# under), how many were bred and have come back, and the log of arrivals.
# Made at the first steady generation.
steady_record <- function(run, evaluator) {
  record <- run$steady
  if (!is.null(record)) return(record)
  record <- new.env(parent = emptyenv())
  record$pool <- evaluator$pool()
  record$flight <- new.env(parent = emptyenv())
  record$bred <- 0
  record$arrived <- 0
  record$log <- list(individual = double(), generation = integer(),
                     worker = integer(), fitness = double(), replaced = integer())
  record$length <- 0L
  run$steady <- record
  record
}

steady_key <- function(id) sprintf("%.0f", id)

# Grown by doubling, as the history is (room_for()).
log_arrival <- function(record, id, generation, worker, value, row) {
  log <- record$log
  record$log <- NULL
  n <- record$length + 1L
  log <- room_for(log, n, 64L)
  log$individual[n] <- id
  log$generation[n] <- generation
  log$worker[n] <- as.integer(worker)
  log$fitness[n] <- value
  log$replaced[n] <- row
  record$log <- log
  record$length <- n
}

# The arrivals of the committed generations, in the order they came, in the
# objective's own sign: for the result's `search_state`. Empty for a run of
# generations.
steady_arrivals <- function(run) {
  record <- run$steady
  if (!identical(run$settings$schedule, "steady")) return(list())
  if (is.null(record)) {
    arrivals <- data.frame(individual = double(), generation = integer(),
                           worker = integer(), fitness = double(),
                           replaced = integer())
    return(list(arrivals = arrivals))
  }
  log <- record$log
  n <- record$length
  kept <- seq_len(n)[log$generation[seq_len(n)] <= run$state$generation]
  arrivals <- data.frame(lapply(log, `[`, kept))
  arrivals$fitness <- fitness_sign(run$settings) * arrivals$fitness
  list(arrivals = arrivals)
}

# The individuals still on the workers when a rule other than the
# generations or the budget ends the run: waited for and dropped, so that
# the cluster is left in step with this session.
steady_drain <- function(run) {
  if (!is.null(run$steady)) run$steady$pool$drain()
  invisible()
}
