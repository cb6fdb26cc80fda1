# Small operands for the exported operators: 3 named genes x 4 samples,
# 4 named individuals and their fitness.
op_reference <- matrix(c(1, 5, 2, 8, 3, 1, 4, 6, 0, 2, 7, 3), nrow = 3,
                       dimnames = list(paste0("g", 1:3), paste0("s", 1:4)))
op_population <- matrix(c(1, 2, 3, 4, 5, 6, 7, 8, 9, 2, 4, 6), nrow = 4,
                        dimnames = list(paste0("i", 1:4), paste0("g", 1:3)))
op_fitness <- c(3, 1, 2, 5)

# Contract violations of each operator: the wrapper, its routine and the
# routine's arguments.
contract_cases <- list(
  list(quote(selection(op_population, c(NA, 1, NaN, Inf), 2)),
       "selection", list(op_population, c(NA, 1, NaN, Inf), 2L)),
  list(quote(selection(op_population, rep(Inf, 4), 1)),
       "selection", list(op_population, rep(Inf, 4), 1L)),
  list(quote(crossover(op_population[0, ], 3)),
       "crossover", list(op_population[0, ], 3L)),
  list(quote(replacement(op_population, op_population[1, , drop = FALSE], 2)),
       "replacement", list(op_population, op_population[1, , drop = FALSE], 2L)),
  list(quote(replacement(op_population[0, ], op_population, 2)),
       "replacement", list(op_population[0, ], op_population, 2L)),
  list(quote(initialize_population(op_reference[, 0], 2)),
       "initialize_population", list(op_reference[, 0], 2L))
)
