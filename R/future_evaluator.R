# Fitness over the workers of the current future plan, for
# `cluster = "future"`: the population is split into one block per worker of
# the plan (future::nbrOfWorkers()), each block is one future, and the
# blocks are joined in order. Whatever the plan (multisession, a cluster of
# hosts, a scheduler through future.batchtools), a future may run on any of
# its workers, or as a new job, so nothing is kept on them between calls:
# every block carries the reference data or the user's function, serialised
# once per run, and the build it must be computed with, which the worker
# checks first (see worker_entry()).
#
# Futures are created with `seed = FALSE`, so future neither draws nor sets
# seeds for them, and this session's generator is put back as it was after
# every call in case a plan's machinery draws on the way. A future that
# draws anyway (the user's function, say) gets future's own warning about
# random numbers, as it would anywhere.
future_evaluator <- function(reference_data, fitness) {
  force(reference_data)
  packed <- if (!is.null(fitness)) pack_function(fitness)
  # A plan's workers may be other machines, of any byte order.
  carried <- carried_payload(reference_data, packed, workers = NULL)
  op <- if (is.null(fitness)) "squared_error" else "user_fitness"
  used <- FALSE
  evaluate <- function(population, generation = NULL) {
    workers <- future::nbrOfWorkers()
    if (is.null(fitness) && !cluster_pays(workers, reference_data, population)) {
      return(evaluate_fitness_cpp(reference_data, population))
    }
    value <- future_fitness(population, op, carried, workers)
    used <<- TRUE
    value
  }
  list(evaluate = evaluate, finish = function() invisible(NULL),
       used = function() used)
}

future_fitness <- function(population, op, carried, workers) {
  size <- nrow(population)
  fitness <- numeric(size)
  if (size == 0) return(fitness)
  settle_abandoned()
  blocks <- row_blocks(size, workers)
  plan <- plan_name(future::plan())
  seed <- current_seed()
  on.exit(restore_seed(seed), add = TRUE)
  tag <- next_tag()
  check <- build_check()
  futures <- vector("list", length(blocks))
  # An interrupted or failed call leaves no block running: each future has
  # a result of its own, so none can be read for a later call, but one still
  # running would hold its worker.
  settled <- FALSE
  on.exit(if (!settled) cancel_futures(futures), add = TRUE)
  for (i in seq_along(blocks)) {
    request <- c(list(tag = tag, op = op, population = serialize(
      population[blocks[[i]], , drop = FALSE], NULL
    )), carried, check)
    futures[[i]] <- tryCatch(
      future::future(quote(entry(request)), substitute = FALSE,
                     globals = list(entry = worker_entry, request = request),
                     packages = character(0), seed = FALSE,
                     label = sprintf("Velmo block %d of %d", i, length(blocks))),
      error = function(e) future_failed(blocks, i, plan, e)
    )
  }
  answers <- vector("list", length(blocks))
  for (i in seq_along(blocks)) {
    answers[[i]] <- tryCatch(future::value(futures[[i]]),
                             error = function(e) future_failed(blocks, i, plan, e))
  }
  settled <- TRUE

  # The first block that failed is named, and how many more did.
  problems <- lapply(seq_along(blocks), function(i) {
    answer <- answers[[i]]
    subject <- describe_block(blocks, i, answer$where %||% answer$probe)
    if (!is.list(answer) || !identical(answer$tag, tag)) {
      return(sprintf(paste0(
        "%s failed while computing fitness on the future plan (%s): its answer ",
        "is not the answer to this request"), subject, plan))
    }
    if (!is.null(answer$probe)) {
      return(sub("[.]$", "", probe_problem(answer$probe, subject)))
    }
    problem <- if (isTRUE(answer$ok)) {
      block_problem(answer$value, blocks[[i]], op)
    } else {
      sub("[.]?$", "", answer$error)
    }
    if (!is.null(problem)) sprintf("%s failed while computing fitness: %s", subject, problem)
  })
  failed <- which(!vapply(problems, is.null, logical(1)))
  if (length(failed) > 0) {
    i <- failed[1]
    others <- length(failed) - 1
    stop(cluster_condition(sprintf(
      "%s%s.", problems[[i]],
      if (others > 0) sprintf(" (and %d more block%s failed)", others,
                              if (others == 1) "" else "s") else ""
    ), host = (answers[[i]]$where %||% answers[[i]]$probe)$host, block = i))
  }
  for (i in seq_along(blocks)) {
    fitness[blocks[[i]]] <- if (op == "user_fitness") {
      as_fitness_values(answers[[i]]$value, length(blocks[[i]]))
    } else {
      answers[[i]]$value
    }
  }
  fitness
}

# A future that could not be created or whose worker failed (a process that
# died, a job the scheduler ended).
future_failed <- function(blocks, i, plan, error) {
  stop(cluster_condition(sprintf(paste0(
    "%s failed while computing fitness on the future plan (%s): %s A run ",
    "stops there and goes on with `resume`."),
    describe_block(blocks, i, NULL), plan,
    sub("[.]?$", ".", conditionMessage(error))
  ), block = i))
}

# Futures cancelled on the way out of a call are collected, quietly, at
# the start of the next one: future would otherwise collect them itself
# when it next needs their workers, and warn that they were cancelled.
abandoned <- new.env(parent = emptyenv())
abandoned$futures <- list()

cancel_futures <- function(futures) {
  for (f in futures) {
    if (inherits(f, "Future")) {
      try(future::cancel(f), silent = TRUE)
      abandoned$futures <- c(abandoned$futures, list(f))
    }
  }
}

settle_abandoned <- function() {
  while (length(abandoned$futures) > 0) {
    f <- abandoned$futures[[1]]
    tryCatch(suppressWarnings(future::value(f, stdout = FALSE, signal = FALSE)),
             error = function(e) NULL)
    abandoned$futures <- abandoned$futures[-1]
  }
}

plan_name <- function(plan) {
  classes <- setdiff(class(plan), c("FutureStrategy", "tweaked", "function"))
  if (length(classes) == 0) "unknown" else classes[1]
}
