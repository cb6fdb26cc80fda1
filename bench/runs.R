# What the runs made in fresh R processes share (bench/allocator.R,
# bench/setup.R, bench/target.R, bench/velmo.R). Such a run reaches its
# process as a function on its own, without this session's definitions, so
# it sources this file there (from the package root, as every script runs)
# into its own frame, before its clock starts:
#   source(file.path("bench", "runs.R"), local = TRUE)

# A velmo() run with its defaults under seed 1, the package loaded before
# the clock starts (as library(Velmo) is before a call), a monitor noting
# the clock at each generation: the run's seconds, and `stamps`, the
# seconds from the call to each generation's end (the first: the setup and
# the first population scored).
clocked_run <- function(reference, population_size, generations) {
  force(reference)
  stamps <- numeric(generations + 1)
  note <- function(state) {
    stamps[state$generation + 1] <<- proc.time()[["elapsed"]]
    TRUE
  }
  loadNamespace("Velmo")
  set.seed(1)
  started <- proc.time()[["elapsed"]]
  Velmo::velmo(reference, population_size = population_size, generations = generations,
               progress = FALSE, monitor = note)
  list(seconds = proc.time()[["elapsed"]] - started, stamps = stamps - started)
}

# The reference data of a shape: the package's example data, or a
# genes x samples matrix of standard normals drawn under seed 99.
bench_reference <- function(shape) {
  if (identical(shape, "example")) return(Velmo::all_expression)
  set.seed(99)
  matrix(stats::rnorm(shape$genes * shape$samples), shape$genes, shape$samples)
}

# GA::ga() on the box spanned by `reference`, in the setups the benchmarks
# compare it in, all made before a run's clock starts: `lower` and `upper`
# (the box, for the other peers too) and `run(setup, ...)`, GA's result for
# one setup, `...` giving the run's length and stopping rule.
#   ga_default     GA's defaults, the fitness of one individual in plain R
#                  (GA maximises, so it gets the negated error)
#   ga_vectorised  its defaults, the whole population scored in one call of
#                  Velmo's routine after each generation (postFitness), the
#                  per-individual fitness doing nothing
#   ga_tuned       as ga_vectorised, started from Velmo's first population,
#                  with tournament selection and a mutation like Velmo's:
#                  every gene of every offspring, with probability 0.2,
#                  shifted by a normal step of velmo()'s first size for the
#                  built-in squared error, a tenth of the pooled unit
ga_peer <- function(reference, population_size, seed) {
  lower <- apply(reference, 1, min)
  upper <- apply(reference, 1, max)
  step <- 0.1 * Velmo:::gene_units(reference, NULL, NULL, pooled = TRUE)[1]
  one_by_one <- function(x) -sum((reference - x)^2)
  nothing <- function(x) 0
  score_all <- function(object) {
    object@fitness <- -Velmo:::evaluate_fitness_cpp(reference, object@population)
    object
  }
  normal_mutation <- function(object, parent) {
    x <- as.vector(object@population[parent, ])
    hit <- stats::runif(length(x)) < 0.2
    x[hit] <- x[hit] + stats::rnorm(sum(hit), 0, step)
    x
  }
  run_ga <- function(...) {
    GA::ga(type = "real-valued", lower = lower, upper = upper,
           popSize = population_size, monitor = FALSE, seed = seed, ...)
  }
  # Velmo's first population is drawn where GA asks for it, after GA has
  # set its seed.
  run <- function(setup, ...) {
    switch(
      setup,
      ga_default = run_ga(..., fitness = one_by_one),
      ga_vectorised = run_ga(..., fitness = nothing, postFitness = score_all),
      ga_tuned = run_ga(..., fitness = nothing, postFitness = score_all,
                        suggestions = Velmo::initialize_population(reference, population_size),
                        selection = GA::gareal_tourSelection,
                        mutation = normal_mutation, pmutation = 1),
      stop("no GA setup '", setup, "'")
    )
  }
  list(lower = lower, upper = upper, run = run)
}
