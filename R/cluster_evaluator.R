# Fitness over the workers of a prepared cluster: the population split
# into blocks of rows, handed out to the workers as they free up, and every
# block's answer checked before the values are put together. The blocks and
# what is said of a failed one are shared with the future evaluator.

# Fitness of the population's rows over the workers: the built-in squared
# error (op "squared_error") or the user's function ("user_fitness"), joined
# in the order of the rows, whichever worker computed which block. Workers
# that keep what they were sent get rows only; others get the block with
# everything it needs, or rows only once they hold it for this run.
cluster_fitness <- function(prepared, population, op, timeout = Inf) {
  check_not_released(prepared)
  size <- nrow(population)
  if (size == 0) return(numeric())
  mode <- prepared$mode
  if (mode == "apply") return(apply_fitness(prepared, population, op))
  if (mode == "mirai") mirai_daemons(prepared, timeout)
  workers <- worker_count(prepared)
  # Without mirai's dispatcher a task goes to the next daemon in turn, busy
  # or not, so smaller blocks only queue behind busy daemons: one block per
  # daemon, each taken by one of them.
  blocks <- if (mode == "mirai" && !prepared$state$daemons$dispatcher) {
    row_blocks(size, workers)
  } else {
    plan_blocks(prepared$state, size, workers, op, ahead = mode == "socket")
  }
  native <- native_workers(prepared$workers)
  rows <- function(j) {
    serialize(population[blocks[[j]], , drop = FALSE], NULL, xdr = !native)
  }
  answers <- if (mode == "socket") {
    # Each request is made as its block is sent, so that the first block
    # leaves at once and the others are made while the workers compute.
    request <- function(j) list(op = op, key = prepared$key, population = rows(j))
    socket_blocks(prepared, request, blocks, "computing fitness", timeout)
  } else {
    mirai_blocks(prepared, blocks, op, rows, timeout)
  }
  report_failed_blocks(answers, blocks, op, prepared$workers, prepared$pinned,
                       length(prepared$cluster))
  learn_block_cost(prepared$state, answers, blocks)
  join_blocks(answers, blocks, op, size)
}

# The blocks' values, each in the place of its rows.
join_blocks <- function(answers, blocks, op, size) {
  fitness <- numeric(size)
  for (j in seq_along(blocks)) {
    fitness[blocks[[j]]] <- if (op == "user_fitness") {
      as_fitness_values(answers[[j]]$value, length(blocks[[j]]))
    } else {
      answers[[j]]$value
    }
  }
  fitness
}

# The first failed block is named (by its worker, on workers pinned to
# processes, else by its rows and where it ran), and how many more failed.
# With a `tag`, an answer that does not echo it failed too.
report_failed_blocks <- function(answers, blocks, op, workers = NULL,
                                 pinned = FALSE, n = length(blocks), tag = NULL) {
  problems <- lapply(seq_along(blocks), function(j) {
    answer <- answers[[j]]
    if (is.null(answer)) return(NULL)
    if (!is.null(tag) && (!is.list(answer) || !identical(answer$tag, tag))) {
      return(list(error = "its answer is not the answer to this request"))
    }
    if (!is.null(answer$probe)) return(list(probe = answer$probe))
    if (!isTRUE(answer$ok)) return(list(error = answer$error))
    problem <- block_problem(answer$value, blocks[[j]], op)
    if (!is.null(problem)) list(error = problem)
  })
  failed <- which(!vapply(problems, is.null, logical(1)))
  if (length(failed) == 0) return(invisible())
  j <- failed[1]
  answer <- answers[[j]]
  where <- if (is.list(answer)) answer$where
  others <- length(failed) - 1
  if (!is.null(problems[[j]]$probe)) {
    stop(cluster_condition(
      probe_problem(answer$probe, describe_block(blocks, j, answer$probe)),
      host = answer$probe$host, block = j
    ))
  }
  if (pinned) {
    cluster_error(workers, answer$worker, n, "computing fitness",
                  problems[[j]]$error, others = others, others_are = "block")
  }
  # Daemons that gave no answer of their own are told apart by host only.
  host <- where$host
  if (is.null(host) && !is.null(workers)) host <- workers$host[j]
  stop(cluster_condition(sprintf(
    "%s failed while computing fitness: %s%s.", describe_block(blocks, j, where),
    sub("[.]?$", "", problems[[j]]$error),
    if (others > 0) sprintf(" (and %d more block%s failed)", others,
                            if (others == 1) "" else "s") else ""
  ), host = host, block = j))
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

# Blocks for workers that take the next block as they free up. The built-in
# squared error costs the same for every row, so one even block per worker
# is best. A user's function may take longer for some rows than for others:
# each block takes a share of the rows still left (1 / (2 x workers)), but
# at least `smallest` rows, so the first blocks are large and the last ones
# small, and a worker that drew slow rows holds up the others by one small
# block at most. Which rows share a block never changes what a row scores:
# each row's value goes back to its own place.
balanced_blocks <- function(size, workers, op, smallest = 1, share = 2 * workers) {
  # The option is for bench/cluster.R, and fixes the blocks whatever they
  # cost: 0 gives one block per worker, Inf one row per block.
  fixed <- getOption("velmo.cluster_block_share")
  if (!is.null(fixed)) {
    smallest <- 1
    share <- fixed
  }
  if (op == "squared_error" || workers <= 1 || share == 0) {
    return(row_blocks(size, workers))
  }
  ends <- numeric()
  done <- 0
  while (done < size) {
    done <- min(size, done + max(smallest, ceiling((size - done) / share)))
    ends <- c(ends, done)
  }
  starts <- c(1, ends[-length(ends)] + 1)
  lapply(seq_along(ends), function(i) seq.int(starts[i], ends[i]))
}

# The blocks of an exchange, from what the last one measured (see
# learn_block_cost()). Shrinking blocks even out rows of uneven cost, at
# the price of more requests; rows found to cost the same go in one block
# per worker instead, as soon as the slowest of those blocks is expected to
# keep the others waiting for less than `even_rows_idle` of the time.
plan_blocks <- function(state, size, workers, op, ahead = FALSE) {
  if (is.null(getOption("velmo.cluster_block_share"))) {
    if (even_rows(state, size, workers)) return(row_blocks(size, workers))
    spread <- state$row_spread
    if (op == "user_fitness" && workers > 1 && !is.null(spread) && is.finite(spread)) {
      return(factored_blocks(size, workers, spread,
                             smallest_block(state, size, workers, tail_overhead),
                             if (ahead) 2 else 1))
    }
  }
  balanced_blocks(size, workers, op, smallest_block(state, size, workers),
                  block_share(state, size, workers))
}

# Once the spread of the rows' costs is known, blocks come in batches of
# one block per worker, all of a batch's blocks of one size: each batch
# takes the part of the rows left that the workers can share without the
# slowest of its blocks keeping the others waiting past what the next,
# smaller batch evens out (factoring: a part of 1 / x of the rows left,
# x = 1 + b^2 + b sqrt(b^2 + 2), b = workers / (2 sqrt(rows left)) x
# spread, or 1 + spread if more on sockets). Rows of little spread go
# almost all in the first batch, and uneven ones in more, smaller batches. As a worker gets its next block
# before it has answered the last, equal blocks within a batch keep the
# workers level where shrinking blocks, paired in the order they are sent,
# would give the first worker the two largest. Where a worker gets its
# next block before it has answered the last (`ahead`, on sockets), the
# first batch is cut into two of half the size, the second marked to go
# ahead (the attribute "ahead"): a worker is then committed to the two at
# once, as much as to one batch where blocks go out one at a time.
factored_blocks <- function(size, workers, spread, smallest = 1, ahead = 1) {
  ends <- numeric()
  early <- logical()
  done <- 0
  while (done < size) {
    left <- size - done
    b <- workers / (2 * sqrt(left)) * spread
    # The spread is itself measured on a few blocks, and one that is
    # found too small leaves too few rows to even out the end. Where the
    # first batch goes ahead, a worker is committed to both its halves
    # before anything evens out: no batch then takes more than
    # 1 / (1 + spread) of the rows left. Elsewhere every block saved counts
    # (a future's round trip), and the batches are as factoring has them.
    x <- 1 + b^2 + b * sqrt(b^2 + 2)
    if (ahead > 1) x <- max(x, 1 + spread)
    # No fewer than `smallest` rows a block, unless the rows left are too
    # few to give every worker that many: they are then shared out evenly.
    part <- ceiling(left / (x * workers))
    rows <- max(min(smallest, ceiling(left / workers)), ceiling(part / ahead))
    # Only the first batch is cut: later ones are there to even out the
    # end, a block at a time.
    halves <- if (rows < part && length(ends) == 0) ahead else 1
    for (k in seq_len(halves * workers)) {
      if (done >= size) break
      done <- min(size, done + rows)
      ends <- c(ends, done)
      early <- c(early, k > workers)
    }
  }
  starts <- c(1, ends[-length(ends)] + 1)
  blocks <- lapply(seq_along(ends), function(i) seq.int(starts[i], ends[i]))
  if (ahead > 1) attr(blocks, "ahead") <- early
  blocks
}

# The share of a block's computation that what it costs beyond it may
# reach in the last, smallest blocks of factored batches: those are sent
# while the worker still computes its last one, so only the very last of
# each worker waits for its round trip.
tail_overhead <- 0.1

# The share of the rows left that a block takes, as the number of parts:
# twice the number of workers, or fewer (but more than one per worker, so
# that the first blocks stay below an even share) where what a block costs
# beyond its computation is a noticeable part of a worker's time for the
# whole exchange, as with a future's round trip: each block spent on
# evening out the end then costs more than it saves.
block_share <- function(state, size, workers) {
  cost <- state$block_cost
  row <- state$row_time
  if (is.null(cost) || is.null(row) || !is.finite(cost) || !is.finite(row) ||
      row <= 0) {
    return(2 * workers)
  }
  part <- cost * workers / (size * row)
  max(workers + 1, 2 * workers * (1 - 50 * part))
}

# The idle share of the workers at which even blocks are preferred: a
# block of k rows whose costs vary with a coefficient of variation `spread`
# takes about spread / sqrt(k) more or less than the mean, and the slowest
# of w such blocks about sqrt(2 log(w)) times that.
even_rows_idle <- 0.02

even_rows <- function(state, size, workers) {
  spread <- state$row_spread
  if (is.null(spread) || !is.finite(spread) || workers <= 1) return(FALSE)
  rows <- size / min(workers, size)
  spread * sqrt(2 * log(workers) / rows) < even_rows_idle
}

# The fewest rows a block should have, so that what a block costs beyond
# its computation (sending it, reading its answer: measured in the last
# exchange, as each block's round trip less the time the worker spent on
# it) stays near a tenth of that computation. Slow rows give single-row
# blocks; rows of a millisecond on a link of a fraction of one give blocks
# of several rows. This changes which rows share a block, never what a row
# scores. No more than an even share of the rows per worker.
smallest_block <- function(state, size, workers, overhead = 0.1) {
  cost <- state$block_cost
  row <- state$row_time
  even <- ceiling(size / max(workers, 1))
  if (is.null(cost) || is.null(row) || !is.finite(cost) || !is.finite(row)) {
    return(1)
  }
  if (row <= 0) return(even)
  min(even, max(1, ceiling(cost / (overhead * row))))
}

# Each exchange's blocks: the median cost beyond the computation (of the
# blocks whose round trip was measured: one that waited behind another has
# none), the computation's time per row, and how much that varies from row
# to row, as a coefficient of variation: a block of k rows averages k
# rows, so its time per row varies 1 / sqrt(k) as much as a row's.
learn_block_cost <- function(state, answers, blocks) {
  took <- vapply(answers, function(a) as.double(a$took %||% NA_real_), numeric(1))
  trip <- vapply(answers, function(a) as.double(a$round_trip %||% NA_real_), numeric(1))
  timed <- is.finite(took)
  if (!any(timed)) return(invisible())
  known <- timed & is.finite(trip)
  if (any(known)) state$block_cost <- max(0, stats::median(trip[known] - took[known]))
  rows <- lengths(blocks)[timed]
  row <- sum(took[timed]) / sum(rows)
  state$row_time <- row
  state$row_spread <- if (sum(timed) >= 2 && row > 0) {
    sqrt(sum(rows * (took[timed] / rows - row)^2) / (sum(timed) - 1)) / row
  } else {
    NA_real_
  }
  invisible()
}

# Clusters whose workers are neither socket nodes of the parallel package
# nor a mirai cluster: one contiguous block per worker, through
# clusterApply(), which every cluster of the parallel package's kind
# supports (no timeout, no retry).
apply_fitness <- function(prepared, population, op) {
  size <- nrow(population)
  fitness <- numeric(size)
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
