# Fitness over the workers of the current future plan, for
# `cluster = "future"`: the population is split into blocks (see
# plan_blocks()), each block is one future, no more of them running at
# a time than the plan has workers (future::nbrOfWorkers()), and the blocks
# are joined in order. A future may run on any worker of the plan, or as a
# new job (a scheduler through future.batchtools): the first blocks of a
# run carry the reference data or the user's function, serialised once per
# run, and the build it must be computed with, which the worker checks
# first (see worker_entry()); on plans whose workers are processes that
# serve one future after another, they keep it under the run's key and
# later blocks carry rows only.
#
# Futures are created with `seed = FALSE`, so future neither draws nor sets
# seeds for them, and this session's generator is put back as it was after
# every call in case a plan's machinery draws on the way. A future that
# draws anyway (the user's function, say) gets future's own warning about
# random numbers, as it would anywhere.
#
# The futures are polled rather than waited for, so that a block that runs
# past the timeout is cancelled and sent again, as is one whose worker
# died.
future_evaluator <- function(reference_data, fitness, timeout = Inf,
                             packages = NULL) {
  force(reference_data)
  packed <- if (!is.null(fitness)) future_payload(pack_function(fitness))
  # A plan's workers may be other machines, of any byte order.
  carried <- carried_payload(reference_data, packed, workers = NULL)
  op <- if (is.null(fitness)) "squared_error" else "user_fitness"
  packages <- unique(c(packages, if (!is.null(fitness)) function_packages(packed)))
  # The workers of a multisession or cluster plan are R processes that serve
  # one future after another: what a block carried is kept there, under
  # this run's key, and later blocks carry rows only. Other plans (a
  # scheduler's jobs, forked processes) start afresh for every future.
  state <- new.env(parent = emptyenv())
  state$key <- next_key()
  state$kept <- FALSE
  used <- FALSE
  evaluate <- function(population, generation = NULL) {
    workers <- future::nbrOfWorkers()
    if (is.null(fitness) && !cluster_pays(workers, reference_data, population)) {
      return(evaluate_fitness_cpp(reference_data, population))
    }
    value <- future_fitness(population, op, carried, workers, state, timeout,
                            packages)
    used <<- TRUE
    value
  }
  list(evaluate = evaluate, finish = function() invisible(NULL),
       used = function() used, retried = function() state$retried %||% 0L)
}

# The packages whose functions the user's function calls by name (those it
# needs from packages, which pack_function() found), attached on the plan's
# workers as library() attaches them here.
function_packages <- function(packed) {
  needed <- names(packed$payload$needed)
  homes <- vapply(needed, function(name) {
    home <- where_found(name, globalenv())
    if (is.null(home)) "" else environmentName(home)
  }, character(1))
  packages <- sub("^package:", "", homes[startsWith(homes, "package:")])
  setdiff(unique(packages), c("base", "stats", "utils", "methods", "graphics",
                              "grDevices", "datasets"))
}

# A name the plan's worker cannot find is reported with what to do on a
# plan: the packages it is found in here are attached there already.
future_payload <- function(packed) {
  needed <- packed$payload$needed
  for (name in names(needed)) {
    home <- where_found(name, globalenv())
    where <- if (is.null(home)) "" else environmentName(home)
    needed[[name]] <- if (startsWith(where, "package:")) {
      sprintf(paste0("this session finds it in %s, which Velmo attaches on ",
                     "the plan's workers, but this one could not: install %s ",
                     "where the plan runs, or write %s::%s."), where,
              sub("^package:", "", where), sub("^package:", "", where), name)
    } else {
      sprintf(paste0("this session finds it in \"%s\" on its search path, ",
                     "which the plan's workers do not have: make it a global ",
                     "variable, which travels with the function, or define it ",
                     "inside the function."), where)
    }
  }
  packed$payload$needed <- needed
  packed
}

future_fitness <- function(population, op, carried, workers, state,
                           timeout = Inf, packages = character()) {
  size <- nrow(population)
  if (size == 0) return(numeric())
  settle_abandoned()
  blocks <- plan_blocks(state, size, workers, op)
  plan <- plan_name(future::plan())
  keeps <- plan %in% c("multisession", "cluster")
  seed <- current_seed()
  on.exit(restore_seed(seed), add = TRUE)
  tag <- next_tag()
  check <- build_check()
  request <- function(j, lean) {
    base <- list(tag = tag, op = op, key = state$key, population = serialize(
      population[blocks[[j]], , drop = FALSE], NULL
    ))
    if (lean) return(c(base, list(held = TRUE)))
    c(base, list(keep = keeps), carried, check)
  }
  lean <- keeps && isTRUE(state$kept)
  m <- length(blocks)
  futures <- vector("list", m)
  answers <- vector("list", m)
  attempts <- integer(m)
  started <- numeric(m)
  queue <- seq_len(m)
  running <- integer()
  failed <- FALSE
  # An interrupted or failed call leaves no block running: each future has
  # a result of its own, so none can be read for a later call, but one still
  # running would hold its worker.
  settled <- FALSE
  on.exit(if (!settled) cancel_futures(futures[running]), add = TRUE)
  submit <- function(j, whole) {
    attempts[j] <<- attempts[j] + 1L
    started[j] <<- clock()
    futures[[j]] <<- tryCatch(
      future::future(quote(entry(request)), substitute = FALSE,
                     globals = list(entry = if (!whole && lean) worker_call else worker_entry,
                                    request = request(j, !whole && lean)),
                     packages = packages, seed = FALSE,
                     label = sprintf("Velmo block %d of %d", j, m)),
      error = function(e) future_failed(blocks, j, plan, e)
    )
    running <<- c(running, j)
  }
  retry <- function(j, what) {
    running <<- setdiff(running, j)
    if (attempts[j] >= cluster_block_attempts) {
      stop(cluster_condition(sprintf(paste0(
        "%s failed while computing fitness on the future plan (%s): %s. It ",
        "was tried %d times and lost each time, so the run stops here; a ",
        "run goes on with `resume`."), describe_block(blocks, j, NULL), plan,
        what, attempts[j]), block = j))
    }
    retries$add(sprintf("%s was lost while computing fitness on the future plan (%s): %s",
                        describe_block(blocks, j, NULL), plan, what))
    queue <<- c(j, queue)
  }
  retries <- new_retries()
  pause <- 1e-4
  while (length(queue) > 0 || length(running) > 0) {
    while (!failed && length(queue) > 0 && length(running) < workers) {
      j <- queue[1]
      queue <- queue[-1]
      submit(j, attempts[j] > 0)
    }
    if (failed) queue <- integer()
    progress <- FALSE
    for (j in running) {
      # A cluster future's resolved() otherwise waits up to 10 ms for an
      # answer that is not there, one running block after another: the
      # loop sleeps itself, and sees each block as soon as it is done.
      if (!future::resolved(futures[[j]], timeout = 0)) {
        if (clock() - started[j] >= timeout) {
          try(future::cancel(futures[[j]]), silent = TRUE)
          abandoned$futures <- c(abandoned$futures, futures[j])
          retry(j, sprintf("it did not finish within the timeout of %s seconds",
                           format(timeout)))
          progress <- TRUE
        }
        next
      }
      progress <- TRUE
      answer <- tryCatch(future::value(futures[[j]]), error = function(e) e)
      if (inherits(answer, "error")) {
        # A worker that died, or a job that could not start: the block is
        # whole and goes again. Anything else future says stops the run.
        if (!inherits(answer, c("FutureInterruptError", "FutureDroppedError",
                                "FutureLaunchError"))) {
          future_failed(blocks, j, plan, answer)
        }
        retry(j, sprintf("its worker was lost (%s)",
                         sub("[.]?\\s*$", "", conditionMessage(answer))))
        next
      }
      running <- setdiff(running, j)
      if (is.list(answer) && isTRUE(answer$need)) {
        attempts[j] <- attempts[j] - 1L
        submit(j, TRUE)
        next
      }
      if (is.list(answer)) answer$round_trip <- clock() - started[j]
      answers[[j]] <- answer
      if (!is.list(answer) || !isTRUE(answer$ok)) failed <- TRUE
    }
    if (progress) {
      pause <- 1e-4
    } else {
      Sys.sleep(pause)
      pause <- min(2 * pause, 0.001)
    }
  }
  settled <- TRUE
  state$kept <- keeps
  retries$warn(state, "the plan's workers")

  report_failed_blocks(answers, blocks, op, tag = tag)
  learn_block_cost(state, answers, blocks)
  join_blocks(answers, blocks, op, size)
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
