# velmo(schedule = "steady"): one individual at a time, in this session
# (where the seed repeats the run) and on PSOCK workers (where the recorded
# order of arrivals does).

centre <- c(1.5, -0.5, 2, 0.25, -1, 3)
bowl <- function(x) sum((x - centre)^2)

steady_fit <- function(..., objective = bowl) {
  velmo(run_fixture, objective = objective, population_size = 12,
        schedule = "steady", progress = FALSE, ...)
}

# What two runs that took the same course share (not the time taken, the
# call, the checksum over them, nor whether a cluster computed).
course <- function(fit) {
  fit$search_state$arrivals$worker <- NULL
  fit[c("best", "best_fitness", "best_generation", "history", "population",
        "fitness", "generations", "evaluations", "stopped", "search_state",
        "seed_start", "seed_end")]
}

# The steady schedule with a fixed step of 0.1 and no box, written out with
# the operators' transcriptions: generation 0 drawn from the reference data,
# then, one at a time, the fittest third as parents, one midpoint of two of
# them, mutation, and the worst row replaced if the offspring beats it.
ref_steady <- function(reference_data, objective, size, arrivals, rate) {
  population <- ref_initialize_population(reference_data, size)
  fitness <- apply(population, 1, objective)
  for (i in seq_len(arrivals)) {
    parents <- ref_selection(population, fitness, ceiling(size / 3))
    child <- ref_mutation(ref_crossover(parents, 1L), rate)
    value <- objective(child[1, ])
    worst <- if (anyNA(fitness)) max(which(is.na(fitness))) else
      max(which(fitness == max(fitness)))
    if (!is.na(value) && (is.na(fitness[worst]) || value < fitness[worst])) {
      population[worst, ] <- child
      fitness[worst] <- value
    }
  }
  list(population = population, fitness = fitness)
}

test_that("in this session a steady run is its transcription, draw for draw", {
  cases <- list(
    list(generations = 4, rate = 0.2, objective = bowl),
    list(generations = 3, rate = 0.6, objective = function(x) sum(abs(x - centre))),
    # Missing values rank worst and are replaced first.
    list(generations = 2, rate = 0.2,
         objective = function(x) if (x[1] > 0) NA else bowl(x))
  )
  for (case in cases) {
    set.seed(42)
    fit <- steady_fit(generations = case$generations, mutation_sd = 0.1,
                      mutation_rate = case$rate, objective = case$objective)
    after <- .Random.seed
    set.seed(42)
    ref <- ref_steady(run_fixture, case$objective, 12, 12 * case$generations,
                      case$rate)
    expect_identical(unname(fit$population), ref$population)
    expect_identical(fit$fitness, ref$fitness)
    expect_identical(after, .Random.seed)
    expect_identical(fit$evaluations, 12 * (case$generations + 1))
  }
})

test_that("the arrivals record each individual in the order it came back", {
  set.seed(1)
  fit <- steady_fit(generations = 3, maximise = TRUE,
                    objective = function(x) -bowl(x))
  arrivals <- fit$search_state$arrivals
  expect_named(arrivals, c("individual", "generation", "worker", "fitness", "replaced"))
  expect_identical(arrivals$individual, as.double(1:36))
  expect_identical(arrivals$generation, rep(1:3, each = 12))
  expect_true(all(arrivals$worker == 0L))
  # In the objective's own sign; each kept one is in the final population
  # unless a later one took its row.
  last <- !duplicated(arrivals$replaced, fromLast = TRUE) & !is.na(arrivals$replaced)
  expect_identical(fit$fitness[arrivals$replaced[last]], arrivals$fitness[last])
  expect_identical(fit$best_fitness, max(fit$fitness))
  # A generational run records none.
  expect_null(velmo(run_fixture, 8, 2, progress = FALSE)$search_state$arrivals)
})

test_that("generations and the budget count arrivals, and the budget is never exceeded", {
  counted <- function(...) {
    calls <- 0
    counting <- function(x) {
      calls <<- calls + 1
      bowl(x)
    }
    set.seed(2)
    fit <- steady_fit(..., objective = counting)
    list(fit = fit, calls = calls)
  }
  cases <- list(
    list(args = list(generations = 5), evaluations = 12 + 5 * 12, stopped = "generations"),
    list(args = list(generations = Inf, max_evaluations = 70), evaluations = 12 + 4 * 12,
         stopped = "evaluations"),
    list(args = list(generations = 4, num_replaced = 5), evaluations = 12 + 4 * 5,
         stopped = "generations"),
    # num_replaced counts at most the population.
    list(args = list(generations = 2, num_offspring = 30, num_replaced = 30),
         evaluations = 12 + 2 * 12, stopped = "generations")
  )
  for (case in cases) {
    got <- do.call(counted, case$args)
    expect_identical(got$fit$evaluations, case$evaluations)
    expect_identical(got$calls, case$evaluations)
    expect_identical(got$fit$stopped, case$stopped)
    expect_identical(nrow(got$fit$search_state$arrivals), as.integer(case$evaluations - 12))
    expect_identical(got$fit$history$evaluations, c(12, 12 + cumsum(
      rep((case$evaluations - 12) / got$fit$generations, got$fit$generations))))
  }
})

test_that("the search's decisions in a steady run depend only on the order of the values", {
  set.seed(9)
  plain <- steady_fit(generations = 6)
  set.seed(9)
  scaled <- steady_fit(generations = 6, objective = function(x) 8 * bowl(x))
  expect_identical(plain$population, scaled$population)
  expect_identical(plain$history$step, scaled$history$step)
  # The adaptive step follows the search: it shrinks as the population closes in.
  expect_lt(plain$history$step[7], plain$history$step[2])
  expect_lt(plain$best_fitness, velmo(run_fixture, objective = bowl, population_size = 12,
                                      generations = 0, progress = FALSE)$best_fitness)
})

test_that("a steady run is a velmo run: printed, summarised, stopped by its rules", {
  set.seed(3)
  fit <- steady_fit(generations = Inf, target = 2)
  expect_s3_class(fit, "velmo")
  expect_identical(fit$stopped, "target")
  expect_lte(fit$best_fitness, 2)
  expect_identical(fit$settings$schedule, "steady")
  expect_false(fit$settings$restarts)
  expect_output(print(fit), "Best fitness")
  summarised <- capture.output(print(summary(fit)))
  expect_true(any(grepl("Evaluations", summarised)))
  # A steady run keeps its best by its rule of arrival: the summary says
  # so, and has no elitism to show.
  expect_true(any(grepl("^Schedule: +steady", summarised)))
  expect_false(any(grepl("^Elitism", summarised)))
  # It replaces no fixed number of rows either.
  expect_false(any(grepl("replaced", grep("^Population", summarised, value = TRUE))))
  expect_identical(coef(fit), fit$best)
  seen <- integer()
  set.seed(3)
  monitored <- steady_fit(generations = 10, monitor = function(state) {
    seen <<- c(seen, state$generation)
    state$generation < 3
  })
  expect_identical(seen, 0:3)
  expect_identical(monitored$stopped, "monitor")
  expect_identical(velmo(run_fixture, 8, 2, progress = FALSE)$settings$schedule, "generations")
})

# Sleeps fixed by the point, so that the workers' answers come back out of
# the order they were sent in, and the objective draws nothing.
uneven_bowl <- function(x) {
  Sys.sleep(((sum(abs(x)) * 7919) %% 1) * 0.02)
  sum((x - c(1.5, -0.5, 2, 0.25, -1, 3))^2)
}

# A pool in this session that hands back the individuals in `order` (the
# numbers they were bred under), holding up to `capacity` at a time.
replay_pool <- function(evaluate, order, capacity) {
  held <- list()
  next_one <- 0L
  list(
    free = function() capacity - length(held),
    pending = function() length(held),
    send = function(id, row) held[[sprintf("%.0f", id)]] <<- row,
    receive = function() {
      next_one <<- next_one + 1L
      id <- order[next_one]
      name <- sprintf("%.0f", id)
      stopifnot(name %in% names(held))
      row <- held[[name]]
      held[[name]] <<- NULL
      list(id = id, value = evaluate(row), worker = 0L)
    },
    drain = function() held <<- list()
  )
}

# A function of the package replaced until the calling test ends.
local_binding <- function(name, value, env = parent.frame()) {
  ns <- asNamespace("Velmo")
  old <- get(name, envir = ns)
  set <- function(x) {
    unlockBinding(name, ns)
    assign(name, x, envir = ns)
    lockBinding(name, ns)
  }
  set(value)
  withr::defer(set(old), envir = env)
}

# The best of the first population under `seed`, whatever the schedule.
first_best <- function(seed) {
  set.seed(seed)
  velmo(run_fixture, objective = bowl, population_size = 12, generations = 0,
        progress = FALSE)$best_fitness
}

test_that("on workers, the recorded order of arrivals repeats the run", {
  skip_child_processes(callr = FALSE)
  cl <- local_workers(2)
  set.seed(11)
  fit <- steady_fit(generations = 4, cluster = cl, objective = uneven_bowl)
  arrivals <- fit$search_state$arrivals
  expect_true(fit$cluster)
  expect_setequal(unique(arrivals$worker), 1:2)
  expect_identical(sort(arrivals$individual), as.double(1:48))
  expect_identical(fit$fitness, unname(apply(fit$population, 1, uneven_bowl)))
  order <- arrivals$individual
  local_binding("serial_pool", function(evaluate) replay_pool(evaluate, order, 4L))
  set.seed(11)
  replayed <- steady_fit(generations = 4, objective = uneven_bowl)
  expect_identical(course(replayed), course(fit))
})

test_that("a steady run leaves its cluster in step, whatever ends it", {
  skip_child_processes(callr = FALSE)
  cl <- local_workers(2)
  set.seed(4)
  early <- steady_fit(generations = Inf, target = 5, cluster = cl, objective = uneven_bowl)
  expect_identical(early$stopped, "target")
  expect_identical(nrow(early$search_state$arrivals), as.integer(early$evaluations - 12))
  # Only the steady phase comes this close.
  close <- 0.95 * first_best(4)
  failing <- function(x) if (bowl(x) < close) stop("no model here") else uneven_bowl(x)
  set.seed(4)
  failed <- tryCatch(steady_fit(generations = 20, cluster = cl, objective = failing),
                     velmo_error_run = identity)
  expect_s3_class(failed, "velmo_error_run")
  expect_match(conditionMessage(failed), "no model here")
  expect_s3_class(failed$run, "velmo")
  # The same workers then give a generational run its serial result.
  set.seed(5)
  on_cluster <- velmo(run_fixture, objective = bowl, population_size = 12,
                      generations = 3, cluster = cl, progress = FALSE)
  set.seed(5)
  serial <- velmo(run_fixture, objective = bowl, population_size = 12,
                  generations = 3, progress = FALSE)
  expect_identical(on_cluster$population, serial$population)
})

test_that("a worker lost in a steady run hands its individual to another", {
  skip_child_processes(callr = FALSE)
  cl <- local_workers(2)
  flag <- withr::local_tempfile()
  close <- 0.95 * first_best(6)
  dying <- function(x) {
    if (bowl(x) < close && !file.exists(flag)) {
      file.create(flag)
      quit(save = "no")
    }
    uneven_bowl(x)
  }
  set.seed(6)
  seen <- collect_warnings(steady_fit(generations = 4, cluster = cl, objective = dying),
                           describe = function(w) class(w)[1])
  fit <- seen$value
  expect_true(file.exists(flag))
  expect_identical(seen$warnings, "velmo_warning_cluster")
  expect_identical(fit$evaluations, 12 + 4 * 12)
  expect_identical(sort(fit$search_state$arrivals$individual), as.double(1:48))
})

test_that("a worker silent past the timeout in a steady run is left out", {
  skip_child_processes(callr = FALSE)
  cl <- local_workers(2)
  flag <- withr::local_tempfile()
  close <- 0.95 * first_best(7)
  hanging <- function(x) {
    if (bowl(x) < close && !file.exists(flag)) {
      file.create(flag)
      Sys.sleep(30)
    }
    uneven_bowl(x)
  }
  set.seed(7)
  seen <- collect_warnings(steady_fit(generations = 4, cluster = cl, objective = hanging,
                                      timeout = 2))
  fit <- seen$value
  expect_true(file.exists(flag))
  expect_length(seen$warnings, 1L)
  expect_match(seen$warnings, "within the timeout of 2 seconds", fixed = TRUE)
  expect_identical(fit$evaluations, 12 + 4 * 12)
  expect_identical(sort(fit$search_state$arrivals$individual), as.double(1:48))
})

test_that("mirai's daemons score a steady run through its dispatcher", {
  skip_child_processes(callr = FALSE)
  local_mirai_daemons(2)
  set.seed(8)
  fit <- steady_fit(generations = 3, cluster = "mirai", objective = uneven_bowl)
  arrivals <- fit$search_state$arrivals
  expect_true(fit$cluster)
  expect_identical(fit$evaluations, 12 + 3 * 12)
  expect_identical(sort(arrivals$individual), as.double(1:36))
  expect_true(all(is.na(arrivals$worker)))
  # Each value went back to its own individual.
  expect_identical(fit$fitness, unname(apply(fit$population, 1, uneven_bowl)))
  set.seed(8)
  early <- steady_fit(generations = Inf, target = 5, cluster = "mirai", objective = uneven_bowl)
  expect_identical(early$stopped, "target")
  # A cluster of mirai::make_cluster() hands tasks to its daemons in turn.
  cl <- local_mirai_cluster(2)
  expect_error(steady_fit(generations = 1, cluster = cl), class = "velmo_cluster_kind_error")
})
