# Fitness evaluation for velmo() and evaluate_fitness(): one place decides
# where fitness is computed, so the driver never needs to know.
#
# fitness_evaluator() returns list(evaluate = function(population),
# finish = function()). evaluate() returns exactly what
# evaluate_fitness_cpp(reference_data, population) returns; finish() releases
# whatever the evaluator set up and is safe to call more than once.
fitness_evaluator <- function(reference_data, cluster = NULL) {
  force(reference_data)
  list(
    evaluate = function(population) evaluate_fitness_cpp(reference_data, population),
    finish = function() invisible(NULL)
  )
}
