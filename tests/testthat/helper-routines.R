# The six registered routines, the one table the tests use to reach them
# directly, and the one way to call them.

# Small, integer-valued arguments that every convertible type can hold.
fixture_reference <- matrix(c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8), 3, 4)
fixture_population <- matrix(c(2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4), 5, 3)
fixture_fitness <- c(4, 1, 3, 0, 2)
fixture_offspring <- matrix(c(6, 0, 2, 2, 1, 4), 2, 3)

# In the order of a generation. name: the registered routine; args: a valid
# set of arguments, named as in the C++ signature; kinds: the conversion each
# argument goes through on its way in; ref: the plain-R transcription (looked
# up when called, as helper-transcriptions.R is sourced after this file).
routines <- list(
  initialize_population = list(
    name = "_Velmo_initialize_population_cpp",
    args = list(reference_data = fixture_reference, population_size = 4L),
    kinds = c("matrix", "int"),
    ref = function(...) ref_initialize_population(...)
  ),
  evaluate_fitness = list(
    name = "_Velmo_evaluate_fitness_cpp",
    args = list(reference_data = fixture_reference, population = fixture_population),
    kinds = c("matrix", "matrix"),
    ref = function(...) ref_evaluate_fitness(...)
  ),
  selection = list(
    name = "_Velmo_selection_cpp",
    args = list(population = fixture_population, fitness = fixture_fitness,
                num_parents = 2L),
    kinds = c("matrix", "vector", "int"),
    ref = function(...) ref_selection(...)
  ),
  crossover = list(
    name = "_Velmo_crossover_cpp",
    args = list(parents = fixture_population, num_offspring = 3L),
    kinds = c("matrix", "int"),
    ref = function(...) ref_crossover(...)
  ),
  mutation = list(
    name = "_Velmo_mutation_cpp",
    args = list(offspring = fixture_population, mutation_rate = 0.5),
    kinds = c("matrix", "double"),
    ref = function(...) ref_mutation(...)
  ),
  replacement = list(
    name = "_Velmo_replacement_cpp",
    args = list(population = fixture_population, offspring = fixture_offspring,
                num_replaced = 2L),
    kinds = c("matrix", "matrix", "int"),
    ref = function(...) ref_replacement(...)
  )
)

# The call of a routine on the list `args`, ready to evaluate. `routine` is
# a name of the table above, or anything .Call() takes: a registered name, a
# native symbol, its address; `...` goes to .Call() too (PACKAGE). The
# arguments are quoted values, so a symbol or a call among them is not
# evaluated, and their names are dropped. Built apart from its evaluation so
# that a test can run the routine alone under gctorture().
routine_call <- function(routine, args, ...) {
  if (is.character(routine) && length(routine) == 1 && routine %in% names(routines)) {
    routine <- routines[[routine]]$name
  }
  as.call(c(as.name(".Call"), lapply(c(list(routine), unname(args), list(...)), enquote)))
}

# Calls the routine: the way every test reaches one directly.
call_routine <- function(routine, args, ...) eval(routine_call(routine, args, ...), baseenv())
