# Fitness over the workers of a prepared cluster: the population split
# into blocks of rows, one block a worker, and every block's answer checked
# before the values are put together. The blocks and what is said of a
# failed one are shared with the future evaluator.

# Fitness of the population's rows over the workers: the built-in squared
# error (op "squared_error") or the user's function ("user_fitness"), in one
# contiguous block of rows per worker, joined in order. Workers that keep
# what they were sent get the population only; others get the block with
# everything it needs.
cluster_fitness <- function(prepared, population, op) {
  check_not_released(prepared)
  size <- nrow(population)
  fitness <- numeric(size)
  if (size == 0) return(fitness)
  n <- length(prepared$cluster)
  blocks <- row_blocks(size, n)
  carried <- if (!prepared$pinned) c(prepared$carried, build_check())
  requests <- lapply(seq_len(n), function(i) {
    if (i > length(blocks)) return(list(op = "nothing"))
    c(list(op = op, key = prepared$key, population = encode_for_workers(
      population[blocks[[i]], , drop = FALSE], prepared$workers
    )), carried)
  })
  name <- if (!prepared$pinned) function(i, answer) {
    describe_block(blocks, i, answer$where %||% answer$probe)
  }
  values <- ask_workers(prepared$cluster, prepared$workers, requests,
                        "computing fitness", name = name)
  for (i in seq_along(blocks)) {
    rows <- blocks[[i]]
    problem <- block_problem(values[[i]], rows, op)
    if (!is.null(problem)) {
      if (prepared$pinned) {
        cluster_error(prepared$workers, i, n, "computing fitness", problem)
      }
      stop(cluster_condition(sprintf(
        "%s failed while computing fitness: %s.",
        describe_block(blocks, i, NULL), problem
      ), block = i))
    }
    fitness[rows] <- if (op == "user_fitness") {
      as_fitness_values(values[[i]], length(rows))
    } else {
      values[[i]]
    }
  }
  fitness
}

# What is wrong with a block's value, or NULL: the user's function's values
# are checked as in this session.
block_problem <- function(value, rows, op) {
  if (op == "user_fitness") {
    tryCatch({
      as_fitness_values(value, length(rows))
      NULL
    }, error = function(e) {
      sprintf("for its block of rows %d to %d, %s", rows[1], rows[length(rows)],
              sub("[.]$", "", conditionMessage(e)))
    })
  } else if (!is.double(value) || length(value) != length(rows)) {
    sprintf("it returned %s instead of %d fitness values", describe_value(value),
            length(rows))
  }
}

# "Block 2 of 4 (rows 51 to 100, on host "h", process 123)".
describe_block <- function(blocks, i, where) {
  rows <- blocks[[i]]
  at <- if (!is.null(where$host)) {
    sprintf(", on host \"%s\", process %d", where$host, as.integer(where$pid))
  } else {
    ""
  }
  sprintf("Block %d of %d (rows %d to %d%s)", i, length(blocks), rows[1],
          rows[length(rows)], at)
}

# Contiguous blocks of rows, as even in size as possible, one per worker (or
# per row, with fewer rows than workers).
row_blocks <- function(size, workers) {
  used <- min(workers, size)
  bounds <- (as.double(0:used) * size) %/% used
  lapply(seq_len(used), function(i) seq.int(bounds[i] + 1, bounds[i + 1]))
}
