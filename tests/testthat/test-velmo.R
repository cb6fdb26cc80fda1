# velmo() without the parts that change from run to run (and the checksum
# over all of them).
stable_fields <- function(fit) {
  fit[setdiff(names(fit), c("elapsed", "call", "checksum"))]
}

# velmo() with the settings under which a run is exactly the chain of the
# exported operators: the built-in fitness, the routine's own mutation step
# and no elitism.
velmo_chain <- function(...) {
  velmo(..., mutation_sd = 0.1, elitism = 0, progress = FALSE)
}

# The same run written out with the exported operators: every generation's
# fitness and the state of the generator at the end.
run_chain <- function(reference_data, population_size, generations,
                      num_parents, num_offspring, mutation_rate, num_replaced) {
  population <- initialize_population(reference_data, population_size)
  colnames(population) <- rownames(reference_data)
  scores <- list(evaluate_fitness(reference_data, population))
  populations <- list(population)
  for (g in seq_len(generations)) {
    parents <- selection(population, scores[[g]], num_parents)
    offspring <- crossover(parents, num_offspring)
    offspring <- mutation(offspring, mutation_rate)
    population <- replacement(population, offspring, num_replaced)
    populations[[g + 1]] <- population
    scores[[g + 1]] <- evaluate_fitness(reference_data, population)
  }
  list(populations = populations, scores = scores,
       seed = get(".Random.seed", envir = globalenv()))
}

test_that("a run is the chain of the six exported operators, and draws nothing else", {
  settings <- list(
    list(population_size = 8, generations = 4, num_parents = 3,
         num_offspring = 6, mutation_rate = 0.3, num_replaced = 5),
    list(population_size = 5, generations = 3, num_parents = 5,
         num_offspring = 9, mutation_rate = 1, num_replaced = 9),
    list(population_size = 6, generations = 2, num_parents = 1,
         num_offspring = 0, mutation_rate = 0.5, num_replaced = 0),
    list(population_size = 4, generations = 0, num_parents = 2,
         num_offspring = 2, mutation_rate = 0.5, num_replaced = 2)
  )
  for (s in settings) {
    for (seed in c(1, 29)) {
      set.seed(seed)
      fit <- do.call(velmo_chain, c(list(run_reference), s))
      fit_seed <- .Random.seed

      set.seed(seed)
      chain <- do.call(run_chain, c(list(run_reference), s))

      expect_identical(fit_seed, chain$seed)
      last <- length(chain$scores)
      expect_identical(fit$generations, as.integer(s$generations))
      expect_identical(fit$population, chain$populations[[last]])
      expect_identical(fit$fitness, chain$scores[[last]])
      expect_identical(fit$history$generation, seq_len(last) - 1L)
      expect_identical(fit$history$best, vapply(chain$scores, min, 0))
      expect_identical(fit$history$mean, vapply(chain$scores, mean, 0))
      expect_identical(fit$history$median, vapply(chain$scores, median, 0))

      # The best individual is the first row reaching the lowest fitness of
      # all generations, taken from the earliest generation that reached it.
      lowest <- min(unlist(chain$scores))
      g <- which(vapply(chain$scores, min, 0) == lowest)[1]
      row <- which(chain$scores[[g]] == lowest)[1]
      expect_identical(fit$best_fitness, lowest)
      expect_identical(fit$best_generation, g - 1L)
      expect_identical(fit$best, chain$populations[[g]][row, ])
    }
  }
})

test_that("two runs under one seed are identical, also with a progress bar", {
  old <- options(cli.progress_show_after = 0)
  on.exit(options(old))
  set.seed(3)
  quiet <- velmo(run_reference, 10, 6, progress = FALSE)
  quiet_seed <- .Random.seed
  set.seed(3)
  again <- velmo(run_reference, 10, 6, progress = FALSE)
  expect_identical(stable_fields(again), stable_fields(quiet))
  expect_identical(.Random.seed, quiet_seed)

  set.seed(3)
  shown <- capture.output(
    loud <- velmo(run_reference, 10, 6, progress = TRUE),
    type = "message"
  )
  expect_identical(stable_fields(loud), stable_fields(quiet))
  expect_identical(.Random.seed, quiet_seed)
  expect_match(shown, "Generation [0-9]+/6 \\| best fitness [0-9.]+", all = FALSE)
  expect_match(shown, "Generation 6/6 .*done", all = FALSE)

  set.seed(3)
  expect_silent(velmo(run_reference, 10, 6, progress = FALSE))
})

test_that("the result holds the best individual by gene, the history, the settings and the call", {
  set.seed(8)
  before <- .Random.seed
  fit <- velmo(run_reference, population_size = 7, generations = 3,
               num_parents = 2, num_offspring = 4, mutation_rate = 0.1,
               patience = 10, mutation_sd = 0.5, elitism = 1, progress = FALSE)
  expect_s3_class(fit, "velmo")
  expect_named(fit, c("best", "best_fitness", "best_generation", "history",
                      "population", "fitness", "optimum", "generations",
                      "evaluations", "stopped", "settings", "search_state",
                      "seed_start", "seed_end", "version", "cluster", "call",
                      "elapsed", "fingerprint", "cluster_retries", "checksum"))
  expect_named(fit$best, rownames(run_reference))
  expect_identical(colnames(fit$population), rownames(run_reference))
  expect_identical(fit$best_fitness,
                   evaluate_fitness(run_reference, rbind(fit$best)))
  # The squared error at the row means, worked out by hand (as in test-print.R).
  expect_identical(fit$optimum, 40.5325)
  expect_true(fit$best_fitness >= fit$optimum)
  expect_identical(names(fit$history),
                   c("generation", "best", "mean", "median", "best_so_far", "step",
                     "evaluations", "restart"))
  expect_identical(fit$history$step, c(NA, 0.5, 0.5, 0.5))
  expect_identical(nrow(fit$history), 4L)
  expect_identical(fit$history$best_so_far, cummin(fit$history$best))
  expect_identical(dim(fit$population), c(7L, 5L))
  expect_identical(fit$settings, list(
    population_size = 7L, generations = 3, num_parents = 2L,
    num_offspring = 4L, mutation_rate = 0.1, num_replaced = 4L,
    mutation_sd = 0.5, elitism = 1L, patience = 10, target = -Inf,
    fitness = "built-in", genes = 5L, samples = 4L, lower = NULL,
    upper = NULL, maximise = FALSE, max_evaluations = Inf, rescore = FALSE,
    restarts = TRUE, schedule = "generations", box_rule = NULL, on_error = "stop",
    integer = integer()
  ))
  expect_identical(fit$stopped, "generations")
  expect_identical(fit$seed_start, before)
  expect_identical(fit$seed_end, .Random.seed)
  expect_identical(fit$version, as.character(packageVersion("Velmo")))
  expect_false(fit$cluster)
  expect_identical(fit$call[[1]], as.name("velmo"))
  expect_s3_class(fit$elapsed, "difftime")
  expect_identical(units(fit$elapsed), "secs")

  # Without row names the best individual has no names; an integer matrix
  # runs as its double copy would.
  unnamed <- unname(round(run_reference * 10))
  storage.mode(unnamed) <- "integer"
  set.seed(8)
  from_integer <- velmo(unnamed, 6, 2, progress = FALSE)
  set.seed(8)
  from_double <- velmo(unnamed + 0, 6, 2, progress = FALSE)
  expect_null(names(from_integer$best))
  expect_identical(stable_fields(from_integer), stable_fields(from_double))
})

test_that("the default mutation rate is 0.5 along principal axes learnt from more parents than genes", {
  cases <- data.frame(
    genes = c(3, 40, 40, 61, 3),
    population = c(100, 100, 200, 200, 100),
    sd = c("adaptive", "adaptive", "adaptive", "adaptive", "0.1"),
    rate = c(0.5, 0.2, 0.5, 0.2, 0.2)
  )
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    sd <- if (case$sd == "adaptive") "adaptive" else as.numeric(case$sd)
    fit <- velmo(fitness = function(x) rowSums(x^2), lower = -1, upper = 1,
                 length = case$genes, population_size = case$population,
                 mutation_sd = sd, generations = 0, progress = FALSE)
    expect_identical(fit$settings$mutation_rate, case$rate, info = i)
  }
})

test_that("the best individual ever seen survives being overwritten", {
  # One sample: every first individual is that sample, the exact optimum.
  # Mutating every gene and replacing every row loses it for good; without
  # mutation every generation ties with the first, which keeps the title.
  single <- matrix(c(1, -2, 3), ncol = 1, dimnames = list(c("a", "b", "c"), "s"))
  cases <- list(
    list(rate = 1, final_is_worse = TRUE),
    list(rate = 0, final_is_worse = FALSE)
  )
  for (case in cases) {
    set.seed(4)
    fit <- velmo_chain(single, population_size = 3, generations = 5,
                       num_parents = 2, num_offspring = 30,
                       mutation_rate = case$rate)
    expect_identical(fit$best, c(a = 1, b = -2, c = 3))
    expect_identical(fit$best_fitness, 0)
    expect_identical(fit$best_generation, 0L)
    expect_identical(all(fit$fitness > 0), case$final_is_worse)
    expect_identical(all(fit$history$best[-1] > 0), case$final_is_worse)
  }
})

test_that("patience stops a run once the best fitness has stalled that long", {
  single <- matrix(c(1, -2, 3), ncol = 1)
  # Without mutation nothing ever improves on the first population.
  for (patience in c(1, 3)) {
    set.seed(2)
    fit <- velmo_chain(single, 4, generations = 10, num_parents = 2,
                       mutation_rate = 0, patience = patience)
    set.seed(2)
    chain <- run_chain(single, 4, patience, 2, 4, 0, 4)
    expect_identical(fit$stopped, "patience")
    expect_identical(fit$generations, as.integer(patience))
    expect_identical(nrow(fit$history), as.integer(patience) + 1L)
    expect_identical(fit$population, chain$populations[[patience + 1]])
  }

  # On a real run the stop comes at the first generation that many
  # generations after the last improvement, and the run up to it is the one
  # that runs without patience.
  set.seed(6)
  full <- velmo(run_reference, 6, 40, num_parents = 2, mutation_sd = 1,
                progress = FALSE)
  improved <- c(TRUE, diff(cummin(full$history$best)) < 0)
  last_improvement <- cummax(ifelse(improved, full$history$generation, 0L))
  for (patience in c(2, 4)) {
    set.seed(6)
    early <- velmo(run_reference, 6, 40, num_parents = 2, patience = patience,
                   mutation_sd = 1, progress = FALSE)
    expected <- which(full$history$generation - last_improvement >= patience)[1] - 1L
    expect_false(is.na(expected))
    expect_identical(early$generations, expected)
    expect_identical(early$stopped, "patience")
    expect_identical(early$history, full$history[seq_len(expected + 1L), ])
  }

  # Patience that is never exhausted changes nothing.
  set.seed(6)
  patient <- velmo(run_reference, 6, 40, num_parents = 2, patience = 41,
                   mutation_sd = 1, progress = FALSE)
  expect_identical(patient$stopped, "generations")
  expect_identical(patient$population, full$population)
})

test_that("the monitor sees every scored generation and cannot change the run", {
  states <- list()
  record <- function(state) {
    states[[length(states) + 1]] <<- state
    runif(3) # a monitor that draws random numbers
    invisible("ignored")
  }
  set.seed(12)
  fit <- velmo(run_reference, 6, 4, num_parents = 2, monitor = record,
               progress = FALSE)
  fit_seed <- .Random.seed
  set.seed(12)
  plain <- velmo(run_reference, 6, 4, num_parents = 2, progress = FALSE)

  expect_identical(.Random.seed, fit_seed)
  expect_identical(stable_fields(fit), stable_fields(plain))
  expect_length(states, 5L)
  expect_identical(vapply(states, `[[`, 0L, "generation"), 0:4)
  expect_named(states[[1]], c("generation", "population", "fitness", "best",
                              "best_fitness", "best_generation",
                              "evaluations"))
  expect_identical(vapply(states, `[[`, 0, "evaluations"),
                   fit$history$evaluations)
  expect_identical(lapply(states, function(s) min(s$fitness)),
                   as.list(fit$history$best))
  expect_identical(vapply(states, `[[`, 0, "best_fitness"),
                   cummin(fit$history$best))
  last <- states[[5]]
  expect_identical(last$population, fit$population)
  expect_identical(last$fitness, fit$fitness)
  expect_identical(last$best, fit$best)
  expect_identical(last$best_generation, fit$best_generation)
  for (s in states) {
    expect_identical(evaluate_fitness(run_reference, s$population), s$fitness)
  }
})

test_that("bad arguments to velmo() stop before any draw, naming velmo() and the argument", {
  # The messages themselves are in the snapshots of the test files of the
  # checks that raise them (test-checks.R, test-velmo_checks.R, ...).
  with_na <- run_reference
  with_na[2, 3] <- NA
  with_inf <- run_reference
  with_inf[c(1, 4)] <- c(Inf, -Inf)
  huge <- run_reference
  huge[1, 1] <- 1e155
  sum_of_squares <- function(population) rowSums(population^2)
  missing_dir <- file.path(tempdir(), "no-such-directory")
  cases <- list(
    list(list(reference_data = as.data.frame(run_reference)),
         "^`reference_data`"),
    list(list(reference_data = run_reference[0, ]),
         "^`reference_data`"),
    list(list(reference_data = run_reference[, 0]),
         "^`reference_data`"),
    list(list(reference_data = with_na),
         "^`reference_data`"),
    list(list(reference_data = with_inf),
         "^`reference_data`"),
    list(list(population_size = 0),
         "^`population_size`"),
    list(list(population_size = "10"),
         "^`population_size`"),
    list(list(generations = -1),
         "^`generations`"),
    list(list(generations = Inf),
         "^`generations`"),
    list(list(num_parents = 0),
         "^`num_parents`"),
    list(list(num_parents = 11),
         "^`num_parents`"),
    list(list(num_offspring = 1.5),
         "^`num_offspring`"),
    list(list(num_offspring = 3, num_replaced = 5),
         "^`num_replaced`"),
    list(list(num_replaced = 11),
         "^`num_replaced`"),
    list(list(mutation_rate = NA),
         "^`mutation_rate`"),
    list(list(mutation_rate = -0.1),
         "^`mutation_rate`"),
    list(list(patience = 0),
         "^`patience`"),
    list(list(patience = 2.5),
         "^`patience`"),
    list(list(patience = NA),
         "^`patience`"),
    list(list(progress = NA),
         "^`progress`"),
    list(list(progress = "yes"),
         "^`progress`"),
    list(list(monitor = "print"),
         "^`monitor`"),
    list(list(population_size = factor("3")),
         "^`population_size`"),
    list(list(reference_data = huge),
         "^`reference_data`"),
    list(list(reference_data = huge * 1e153, fitness = sum_of_squares),
         "^`reference_data`"),
    list(list(fitness = "sum"),
         "^`fitness`"),
    list(list(mutation_sd = 0),
         "^`mutation_sd`"),
    list(list(mutation_sd = c(1, 2)),
         "^`mutation_sd`"),
    list(list(mutation_sd = Inf),
         "^`mutation_sd`"),
    list(list(mutation_sd = "auto"),
         "^`mutation_sd`"),
    list(list(elitism = -1),
         "^`elitism`"),
    list(list(elitism = 11),
         "^`elitism`"),
    list(list(target = NA),
         "^`target`"),
    list(list(target = Inf),
         "^`target`"),
    list(list(optimum = "0"),
         "^`optimum`"),
    list(list(initial_population = matrix(0, 3, 4)),
         "^`initial_population`"),
    list(list(initial_population = matrix(NA, 3, 5)),
         "^`initial_population`"),
    list(list(initial_population = matrix(0, 0, 5)),
         "^`initial_population`"),
    list(list(initial_population = matrix(0, 5, 5), population_size = 4),
         "^`population_size`"),
    list(list(checkpoint = NA_character_),
         "^`checkpoint`"),
    list(list(checkpoint = file.path(missing_dir, "run.rds")),
         "^`checkpoint`"),
    list(list(checkpoint_every = 0),
         "^`checkpoint_every`"),
    list(list(resume = list(settings = list())),
         "^`resume`")
  )
  defaults <- list(reference_data = run_reference, population_size = 10,
                   generations = 2, progress = FALSE)
  for (case in cases) {
    args <- defaults
    args[names(case[[1]])] <- case[[1]]
    set.seed(9)
    before <- .Random.seed
    condition <- tryCatch(do.call(velmo, args), error = identity)
    expect_s3_class(condition, "velmo_error_argument")
    expect_match(conditionMessage(condition), case[[2]])
    expect_identical(conditionCall(condition)[[1]], as.name("velmo"))
    expect_identical(.Random.seed, before)
  }
})

# A shifted sphere in a box, as a function of the population and of one
# individual; its optimum lies off the centre of the box.
box_centre <- c(a = 0.7, b = -2.5, c = 1.9)
sphere_rows <- function(population) {
  rowSums((population - rep(box_centre, each = nrow(population)))^2)
}
sphere_one <- function(x) sum((x - box_centre)^2)

test_that("a box is searched from points drawn in it, and never left", {
  lower <- c(a = 0, b = -3, c = 1)
  upper <- c(a = 1, b = 3, c = 1)
  seen <- list()
  watch <- function(population) {
    seen[[length(seen) + 1]] <<- population
    sphere_rows(population)
  }
  # Steps far longer than the box, adaptive and fixed.
  for (sd in list("adaptive", 1e6)) {
    seen <- list()
    set.seed(1)
    fit <- velmo(fitness = watch, lower = lower, upper = upper,
                 population_size = 20, generations = 15, mutation_sd = sd,
                 mutation_rate = 1, progress = FALSE)
    for (population in c(seen, list(fit$population, rbind(fit$best)))) {
      expect_true(all(population >= rep(lower, each = nrow(population)) &
                        population <= rep(upper, each = nrow(population))))
      # The gene whose bounds are equal is fixed.
      expect_true(all(population[, "c"] == 1))
    }
    expect_named(fit$best, names(lower))
    expect_identical(colnames(fit$population), names(lower))
    expect_identical(fit$settings$lower, lower)
  }

  # The first population: the initialisation routine sampling a pool of
  # points drawn uniformly in the box.
  set.seed(2)
  fit <- velmo(fitness = sphere_rows, lower = lower, upper = upper,
               population_size = 8, generations = 0, progress = FALSE)
  set.seed(2)
  pool <- box_pool(lower, upper, 8)
  first <- initialize_population(pool, 8)
  colnames(first) <- names(lower)
  expect_identical(fit$population, first)

  # Single bounds with `length`; reference data as the pool, clamped to
  # the box.
  set.seed(3)
  fit <- velmo(objective = function(x) sum(x^2), lower = -1, upper = 2,
               length = 4, population_size = 10, generations = 5,
               progress = FALSE)
  expect_identical(dim(fit$population), c(10L, 4L))
  wide <- matrix(seq(-10, 10, length.out = 30), 3,
                 dimnames = list(names(lower), NULL))
  fit <- velmo(wide, fitness = sphere_rows, lower = lower, upper = upper,
               population_size = 10, generations = 3, progress = FALSE)
  expect_true(all(fit$population >= rep(lower, each = 10) &
                    fit$population <= rep(upper, each = 10)))
})

test_that("bounds, objectives and budgets are checked with messages that name them", {
  # The box, the budget and the target have their table in
  # test-velmo_checks.R; here, how many parameters and which function.
  expect_error_table(called = "velmo", alist(
    velmo(fitness = sphere_rows, lower = 0, upper = 1),
    velmo(fitness = sphere_rows),
    velmo(fitness = sphere_rows, objective = sphere_one, lower = 0, upper = 1,
          length = 3),
    velmo(run_reference, maximise = TRUE),
    velmo(objective = sphere_one, lower = 0, upper = 1, length = 3,
          max_evaluations = 50, population_size = 100)
  ))
})

test_that("an objective of one individual is the same run as its vectorised form; maximise flips every sign", {
  lower <- c(a = -1, b = -3, c = 0)
  upper <- c(a = 1, b = 3, c = 2)
  run <- function(..., generations = 8) {
    set.seed(4)
    velmo(lower = lower, upper = upper, population_size = 12,
          generations = generations, progress = FALSE, ...)
  }
  rows <- run(fitness = sphere_rows)
  one <- run(objective = sphere_one)
  same <- c("best", "best_fitness", "history", "population", "fitness",
            "evaluations", "seed_end")
  expect_identical(one[same], rows[same])
  expect_identical(one$settings$fitness, "objective")

  up <- run(objective = function(x) -sphere_one(x), maximise = TRUE)
  expect_identical(up$population, rows$population)
  expect_identical(up$best, rows$best)
  expect_identical(up$best_fitness, -rows$best_fitness)
  expect_identical(up$fitness, -rows$fitness)
  expect_identical(up$history[c("best", "mean", "median", "best_so_far")],
                   -rows$history[c("best", "mean", "median", "best_so_far")])
  expect_identical(up$history$best_so_far, cummax(up$history$best))
  # A target in the objective's sign stops a run that maximises.
  goal <- up$history$best_so_far[4]
  stopped <- run(objective = function(x) -sphere_one(x), maximise = TRUE,
                 target = goal, generations = Inf)
  expect_identical(stopped$stopped, "target")
  expect_gte(stopped$best_fitness, goal)

  # A function of one individual passed as `fitness` is told how to pass it.
  condition <- tryCatch(run(fitness = sphere_one), velmo_error = identity)
  expect_match(conditionMessage(condition),
               "It looks like a function of one individual: pass it as `objective = f` instead")
  condition <- tryCatch(run(objective = function(x) x), velmo_error = identity)
  expect_match(conditionMessage(condition),
               "`objective` returned a double vector of length 3 for individual 1; it must return a single number.")
})

test_that("each individual is scored once, and the run is the one that rescores everything", {
  counted <- 0
  counting <- function(population) {
    counted <<- counted + nrow(population)
    sphere_rows(population)
  }
  for (elitism in c(0, 2)) {
    set.seed(5)
    counted <- 0
    once <- velmo(fitness = counting, lower = -5, upper = 5, length = 3,
                  population_size = 20, generations = 12, elitism = elitism,
                  progress = FALSE)
    expect_identical(once$evaluations, counted)
    set.seed(5)
    every <- velmo(fitness = sphere_rows, lower = -5, upper = 5, length = 3,
                   population_size = 20, generations = 12, elitism = elitism,
                   rescore = TRUE, progress = FALSE)
    fields <- c("best", "best_fitness", "best_generation", "population",
                "fitness", "seed_end")
    expect_identical(once[fields], every[fields])
    expect_identical(once$history[1:6], every$history[1:6])
    expect_identical(every$evaluations, 20 * 13)
    # A generation scores the distinct rows replacement wrote, fewer than
    # the 20 it would score again.
    per_generation <- diff(once$history$evaluations)
    expect_true(all(per_generation <= 20 & per_generation >= 1))
    expect_lt(mean(per_generation), 16)
  }

  # The same with the built-in squared error and the chain of the
  # operators: replacement's rows are found from its own draws.
  set.seed(6)
  population <- matrix(rnorm(50), 10)
  offspring <- matrix(rnorm(35), 7)
  set.seed(7)
  before <- .Random.seed
  targets <- replacement_targets(7L, 10L)
  expect_identical(.Random.seed, before)
  replaced <- call_routine("replacement", list(population, offspring, 7L))
  changed <- which(rowSums(replaced != population) > 0)
  expect_identical(targets$rows, changed)
  expect_identical(replaced[targets$rows, ], offspring[targets$source, ])
})

test_that("a budget of evaluations is never exceeded", {
  for (budget in c(100, 137, 1000)) {
    set.seed(8)
    fit <- velmo(objective = sphere_one, lower = -5, upper = 5, length = 3,
                 population_size = 20, generations = Inf,
                 max_evaluations = budget, progress = FALSE)
    expect_identical(fit$stopped, "evaluations")
    expect_lte(fit$evaluations, budget)
    expect_gt(fit$evaluations, budget - 20)
  }
  # Given alone, the budget ends the run, not the default generations;
  # given with them, whichever comes first.
  set.seed(8)
  alone <- velmo(objective = sphere_one, lower = -5, upper = 5, length = 3,
                 population_size = 10, max_evaluations = 3000, progress = FALSE)
  expect_identical(alone$stopped, "evaluations")
  expect_gt(alone$generations, 100L)
  set.seed(8)
  both <- velmo(objective = sphere_one, lower = -5, upper = 5, length = 3,
                population_size = 10, generations = 100, max_evaluations = 3000,
                progress = FALSE)
  expect_identical(both$stopped, "generations")
})

test_that("missing reference values are left to a user's fitness", {
  holey <- run_reference
  holey[2, 3] <- NA
  set.seed(9)
  fit <- velmo(holey, population_size = 10, generations = 4,
               fitness = function(p) rowSums(p^2, na.rm = TRUE),
               progress = FALSE)
  expect_identical(fit$generations, 4L)
  expect_error(velmo(holey, progress = FALSE),
               "`reference_data` must contain only finite values, but 1 value is missing or infinite.",
               fixed = TRUE)
  # Points laid out one per row look like a transposed pool.
  points <- matrix(runif(40), 20)
  expect_warning(velmo(points, population_size = 5, generations = 0,
                       fitness = function(p) rowSums(p), progress = FALSE),
                 "`reference_data` has 20 rows and 2 columns")
})

test_that("restarts keep the best, and a run resumes exactly across them", {
  # A tiny population on a multimodal function settles fast and restarts.
  rastrigin <- function(x) 10 * ncol(x) + rowSums(x^2 - 10 * cos(2 * pi * x))
  args <- list(fitness = rastrigin, lower = -5.12, upper = 5.12, length = 2,
               population_size = 6, progress = FALSE)
  set.seed(10)
  whole <- do.call(velmo, c(args, generations = 400))
  restarted <- which(whole$history$restart == 1L)
  expect_gt(length(restarted), 0L)
  expect_identical(whole$history$best_so_far, cummin(whole$history$best))
  expect_identical(whole$best_fitness, min(whole$history$best))
  # Restarts alternate between the first size and a large population that
  # doubles at each of its own restarts.
  sizes <- diff(whole$history$evaluations)[restarted - 1L]
  expect_true(6 %in% sizes)
  large <- sizes[sizes > 6]
  expect_gt(length(large), 0L)
  expect_identical(large, 6 * 2^seq_along(large))

  first <- restarted[1] - 1L
  set.seed(10)
  part <- do.call(velmo, c(args, generations = first - 1L))
  rest <- velmo(resume = part, generations = 400 - (first - 1L),
                fitness = rastrigin, progress = FALSE)
  expect_identical(run_outcome(rest), run_outcome(whole))
  expect_identical(rest$evaluations, whole$evaluations)

  set.seed(10)
  never <- do.call(velmo, c(args, generations = 400, restarts = FALSE))
  expect_true(all(never$history$restart == 0L))
  expect_identical(nrow(never$population), 6L)
})

test_that("a box search on a cluster is the same run as in this session", {
  skip_child_processes(callr = FALSE)
  cl <- local_workers(2)
  for (objective in list(sphere_one, NULL)) {
    args <- list(lower = c(a = -1, b = -3, c = 0), upper = c(a = 1, b = 3, c = 2),
                 population_size = 12, generations = 6, progress = FALSE)
    args <- c(args, if (is.null(objective)) list(fitness = sphere_rows) else
      list(objective = objective))
    set.seed(11)
    serial <- do.call(velmo, args)
    set.seed(11)
    parallel <- do.call(velmo, c(args, list(cluster = cl)))
    expect_identical(run_outcome(parallel), run_outcome(serial))
    expect_true(parallel$cluster)
  }
})

test_that("a first population must have at most `population_size` rows", {
  expect_error_table(called = "velmo", alist(
    velmo_called_with(initial_population = matrix(0, 5, 5), population_size = 4)
  ))
})

# A small model fit with its data passed in: Michaelis-Menten on the treated
# arm of Puromycin, as the guide fits it.
puromycin_treated <- datasets::Puromycin[datasets::Puromycin$state == "treated", ]
michaelis_menten <- function(p, data) {
  sum((data$rate - p[["Vm"]] * data$conc / (p[["K"]] + data$conc))^2)
}
michaelis_menten_rows <- function(p, data) {
  vapply(seq_len(nrow(p)), function(i) michaelis_menten(p[i, ], data), 1)
}

test_that("arguments after the named ones reach `objective` and `fitness`, not `monitor`", {
  box <- list(lower = c(Vm = 0, K = 0), upper = c(Vm = 500, K = 1),
              population_size = 10, generations = 4, progress = FALSE)
  closure <- function(p) michaelis_menten(p, puromycin_treated)
  monitor_args <- NULL
  runs <- list(
    dots = c(box, list(objective = michaelis_menten, data = puromycin_treated,
                       monitor = function(state, ...) {
                         monitor_args <<- list(...)
                         TRUE
                       })),
    closure = c(box, list(objective = closure)),
    fitness = c(box, list(fitness = michaelis_menten_rows,
                          data = puromycin_treated))
  )
  outcomes <- lapply(runs, function(args) {
    set.seed(12)
    run_outcome(do.call(velmo, args))
  })
  expect_identical(outcomes$dots, outcomes$closure)
  expect_identical(outcomes$fitness, outcomes$closure)
  expect_identical(monitor_args, list())
})

test_that("a run with `...` resumes with the same arguments and refuses others", {
  args <- list(objective = michaelis_menten, lower = c(Vm = 0, K = 0),
               upper = c(Vm = 500, K = 1), population_size = 10,
               progress = FALSE)
  set.seed(13)
  whole <- do.call(velmo, c(args, list(generations = 6, data = puromycin_treated)))
  set.seed(13)
  first <- do.call(velmo, c(args, list(generations = 2, data = puromycin_treated)))
  more <- velmo(objective = michaelis_menten, resume = first, generations = 4,
                data = puromycin_treated, progress = FALSE)
  expect_identical(run_outcome(more), run_outcome(whole))
  other <- puromycin_treated
  other$rate[1] <- other$rate[1] + 1
  expect_error(velmo(objective = michaelis_menten, resume = first,
                     generations = 1, data = other),
               class = "velmo_error_resume")
  expect_error(velmo(objective = michaelis_menten, resume = first,
                     generations = 1),
               class = "velmo_error_resume")
})

test_that("arguments after the named ones travel to a cluster's and a plan's workers", {
  skip_child_processes(callr = FALSE)
  args <- list(objective = michaelis_menten, lower = c(Vm = 0, K = 0),
               upper = c(Vm = 500, K = 1), population_size = 10,
               generations = 4, progress = FALSE, data = puromycin_treated)
  set.seed(14)
  serial <- do.call(velmo, args)
  for (backend in intersect(c("PSOCK", "future"), available_backends())) {
    cluster <- backends[[backend]]()
    set.seed(14)
    parallel <- do.call(velmo, c(args, list(cluster = cluster)))
    expect_identical(run_outcome(parallel), run_outcome(serial), info = backend)
    expect_true(parallel$cluster)
  }
})

test_that("the common mistakes are refused before any draw, naming velmo()", {
  expect_error_table(called = "velmo", alist(
    velmo(michaelis_menten, c(0, 0), c(500, 1)),
    velmo(objective = michaelis_menten, lower = c(0, 0), upper = c(500, 1),
          dat = puromycin_treated),
    velmo(objective = michaelis_menten, lower = c(0, 0), upper = c(500, 1),
          data = puromycin_treated, populaton_size = 10),
    velmo(all_expression[1:5, ], populaton_size = 10),
    velmo(objective = function(x, ta) sum(x * ta), lower = c(0, 0),
          upper = c(1, 1), ta = 2)
  ))
  set.seed(15)
  fit <- velmo(objective = michaelis_menten, lower = c(Vm = 0, K = 0),
               upper = c(Vm = 500, K = 1), population_size = 10,
               generations = 2, progress = FALSE, data = puromycin_treated)
  expect_error_table(called = "velmo", class = "velmo_error_resume", alist(
    velmo(resume = fit, generations = 5)
  ))
})

test_that("a resume may repeat the run's own settings, not change them", {
  one <- function(x) sum(x^2)
  set.seed(16)
  fit <- velmo(objective = one, lower = c(a = 0, b = -1), upper = c(a = 1, b = 1),
               population_size = 10, generations = 2, progress = FALSE)
  again <- velmo(objective = one, resume = fit, generations = 1,
                 lower = c(a = 0, b = -1), upper = c(a = 1, b = 1),
                 population_size = 10, progress = FALSE)
  expect_identical(again$generations, 3L)
  refused <- list(list(lower = c(a = 0, b = -2), upper = c(a = 1, b = 1)),
                  list(lower = 0, upper = 2),
                  list(population_size = 12), list(length = 3))
  for (change in refused) {
    expect_error(do.call(velmo, c(list(objective = one, resume = fit,
                                       generations = 1), change)),
                 class = "velmo_error")
  }
})

test_that("what an objective returns or raises is named with the individual", {
  box <- list(lower = c(a = 0, b = 0), upper = c(a = 1, b = 1),
              population_size = 6, generations = 2, progress = FALSE)
  fails <- function(x) if (x[["a"]] > 0.5) stop("no model here") else sum(x)
  set.seed(17)
  expect_snapshot(error = TRUE, {
    do.call(velmo, c(box, objective = fails))
    do.call(velmo, c(box, objective = function(x) x - 0.5))
    do.call(velmo, c(box, objective = function(x) "1"))
  })
  set.seed(17)
  condition <- tryCatch(do.call(velmo, c(box, objective = fails)),
                        velmo_error_run = identity)
  expect_s3_class(condition$parent, "velmo_error_fitness")
  expect_identical(conditionMessage(condition$parent$parent), "no model here")
  # A logical NA is a missing number: it ranks worst, the run goes on.
  sometimes_na <- function(x) if (x[["a"]] > 0.9) NA else sum(x)
  set.seed(17)
  fit <- do.call(velmo, c(box, objective = sometimes_na))
  expect_true(is.double(fit$fitness))
  expect_true(all(is.na(fit$fitness) | fit$fitness >= 0))
})

test_that("`on_error = \"worst\"` scores failing points as worst and goes on", {
  calls <- 0
  fails <- function(x) {
    calls <<- calls + 1
    if (x[["a"]] > 0.5) stop("no model here") else sum(x)
  }
  set.seed(18)
  fit <- velmo(objective = fails, lower = c(a = 0, b = 0), upper = c(a = 1, b = 1),
               population_size = 12, generations = 5, on_error = "worst",
               progress = FALSE)
  expect_true(fit$best[["a"]] <= 0.5)
  expect_identical(fit$settings$on_error, "worst")
  failures <- 0
  counting <- function(x) {
    if (x[["a"]] > 0.5) failures <<- failures + 1
    fails(x)
  }
  set.seed(18)
  counted <- velmo(objective = counting, lower = c(a = 0, b = 0),
                   upper = c(a = 1, b = 1), population_size = 12,
                   generations = 5, on_error = "worst", progress = FALSE)
  expect_true(failures > 0)
  expect_identical(counted$search_state$failed, failures)
  expect_true(any(grepl(sprintf("^%d evaluations failed, scored as worst", failures),
                        capture.output(print(counted)))))
  # The scores of the failing points are NaN, told apart from the
  # objective's own NaN and NA.
  values <- Velmo:::rowwise_fitness(fails, on_error = "worst")(
    rbind(c(a = 0.9, b = 0), c(a = 0.1, b = 0.2), c(a = 0.7, b = 0))
  )
  expect_true(all(is.nan(values[c(1, 3)])))
  expect_identical(values[2], 0.30000000000000004)
  expect_identical(Velmo:::count_failed(c(values, NaN, NA, -values)), 4L)
  expect_error(velmo(fitness = rowSums, lower = c(0, 0), upper = c(1, 1),
                     on_error = "worst"), class = "velmo_error_argument")
})

test_that("fewer rows than the population are suggestions kept in the first population", {
  one <- function(x) sum((x - c(200, 0.1))^2)
  box <- list(lower = c(Vm = 0, K = 0), upper = c(Vm = 500, K = 1))
  suggestions <- rbind(c(200, 0.1), c(100, 0.5))
  seen <- NULL
  set.seed(19)
  fit <- do.call(velmo, c(box, list(objective = one, population_size = 10,
                                    generations = 3, progress = FALSE,
                                    initial_population = suggestions,
                                    monitor = function(state) {
                                      if (state$generation == 0L) seen <<- state$population
                                      TRUE
                                    })))
  expect_identical(dim(seen), c(10L, 2L))
  expect_identical(unname(seen[1:2, ]), suggestions)
  # The other rows are those of a first population of 8 drawn in the box,
  # after the same generator state.
  set.seed(19)
  rest <- NULL
  do.call(velmo, c(box, list(objective = one, population_size = 8,
                             generations = 0, progress = FALSE,
                             monitor = function(state) rest <<- state$population)))
  expect_identical(seen[3:10, ], rest)
  expect_identical(fit$best_fitness <= 0, TRUE)
  expect_error_table(called = "velmo", alist(
    velmo(fitness = rowSums, initial_population = suggestions,
          population_size = 10)
  ))
})

test_that("whole-number genes stay whole numbers in the box, and the draws are the same", {
  change_point <- function(p, y) {
    k <- p[["k"]]
    sum((y[seq_len(k)] - p[["a"]])^2) + sum((y[-seq_len(k)] - p[["b"]])^2)
  }
  y <- c(rep(1, 28), rep(3, 22)) + sin(seq_len(50))
  args <- list(objective = change_point, lower = c(a = -5, b = -5, k = 1.5),
               upper = c(a = 5, b = 5, k = 49.5), integer = "k", y = y,
               population_size = 20, generations = 40, progress = FALSE)
  positions <- NULL
  set.seed(20)
  fit <- do.call(velmo, c(args, list(monitor = function(state) {
    positions <<- rbind(positions, state$population[, "k"])
    TRUE
  })))
  expect_true(all(positions == round(positions)))
  expect_true(all(positions >= 2 & positions <= 49))
  expect_identical(fit$best[["k"]], 28)
  expect_identical(fit$settings$integer, 3L)
  expect_identical(unname(fit$settings$lower), c(-5, -5, 2))
  # The operators draw what they draw without `integer`: the generator
  # ends where a run of a fixed step without it ends.
  fixed <- list(objective = function(p) sum(p^2), lower = c(0, 0),
                upper = c(9, 9), population_size = 10, generations = 5,
                mutation_sd = 1, progress = FALSE)
  set.seed(21)
  plain <- do.call(velmo, fixed)
  set.seed(21)
  whole <- do.call(velmo, c(fixed, list(integer = 1:2)))
  expect_identical(whole$seed_end, plain$seed_end)
  expect_true(all(whole$population == round(whole$population)))
})

test_that("a run with whole-number genes resumes as if it had gone on", {
  args <- list(objective = function(p) sum((p - c(3, 0.5))^2),
               lower = c(n = 0, x = 0), upper = c(n = 9, x = 1), integer = "n",
               population_size = 10, progress = FALSE)
  set.seed(22)
  whole <- do.call(velmo, c(args, generations = 8))
  set.seed(22)
  first <- do.call(velmo, c(args, generations = 3))
  more <- velmo(objective = args$objective, resume = first, generations = 5,
                integer = "n", lower = args$lower, upper = args$upper,
                progress = FALSE)
  expect_identical(run_outcome(more), run_outcome(whole))
  expect_error(velmo(objective = args$objective, resume = first,
                     generations = 1, integer = "x"),
               class = "velmo_error_resume")
})

test_that("arguments after the named ones reach the objective as they were given", {
  model <- local(y ~ x)
  seen <- list()
  objective <- function(p, formula, name, table) {
    seen <<- list(formula = formula, name = name, table = table)
    sum(p^2)
  }
  set.seed(23)
  velmo(objective = objective, lower = c(0, 0), upper = c(1, 1),
        population_size = 4, generations = 0, progress = FALSE,
        formula = model, name = quote(rate), table = datasets::BOD)
  expect_identical(seen$formula, model)
  expect_identical(environment(seen$formula), environment(model))
  expect_identical(seen$name, quote(rate))
  expect_identical(seen$table, datasets::BOD)
})
