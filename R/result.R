# The object velmo() returns, the same object written as a checkpoint, and
# the error that carries it when a run fails.

# The class constructor: one place that fixes the fields and their order.
new_velmo <- function(best, best_fitness, best_generation, history,
                      population, fitness, optimum, generations,
                      evaluations, stopped, settings, search_state,
                      seed_start, seed_end, cluster, call, elapsed,
                      fingerprint = NULL, cluster_retries = 0L) {
  # Sealed last: the checksum covers every field above.
  seal_run(structure(
    list(
      best = best,
      best_fitness = best_fitness,
      best_generation = as.integer(best_generation),
      history = history,
      population = population,
      fitness = fitness,
      optimum = optimum,
      generations = as.integer(generations),
      evaluations = as.double(evaluations),
      stopped = stopped,
      settings = settings,
      search_state = search_state,
      seed_start = seed_start,
      seed_end = seed_end,
      version = velmo_version(),
      cluster = cluster,
      call = call,
      elapsed = elapsed,
      fingerprint = fingerprint,
      cluster_retries = as.integer(cluster_retries)
    ),
    class = "velmo"
  ))
}

velmo_version <- function() {
  unname(getNamespaceVersion(asNamespace("Velmo")))
}

# The error a failed run ends with: it keeps the run so far, and the error
# that ended it. A worker's failure keeps its class and where it happened,
# so that handlers written for cluster errors still catch it; memory that
# could not be had is classed as such, wherever it ran out. It is raised
# while the error that ended the run is handled, when the function that
# raised it (an export the user's fitness called, say) may still be running:
# the call is velmo()'s.
new_run_error <- function(message, run, generation, parent) {
  call <- velmo_caller(within = "velmo")
  cluster <- inherits(parent, "velmo_cluster_error")
  fields <- list(message, "run", run = run, generation = generation,
                 parent = parent, call = call)
  if (cluster) {
    fields <- c(fields, list(worker = parent$worker, host = parent$host,
                             block = parent$block))
  }
  condition <- do.call(new_velmo_error, fields, quote = TRUE)
  kinds <- c(if (cluster) c("velmo_error_cluster", "velmo_cluster_error"),
             if (is_memory_error(parent)) "velmo_error_memory")
  class(condition) <- append(class(condition), kinds, after = 2L)
  condition
}

# A call made through do.call() holds its arguments' values rather than
# their names: printing it, and every saved copy of the run, would carry the
# whole reference data. Such values are replaced by a short description.
compact_call <- function(call) {
  if (!is.name(call[[1]]) && !is.call(call[[1]])) call[[1]] <- as.name("velmo")
  for (i in seq_along(call)[-1]) {
    value <- call[[i]]
    if (!is.null(value) && !is.language(value) &&
        (!is.atomic(value) || length(value) > 8L || !is.null(dim(value)))) {
      call[[i]] <- as.name(sprintf("<%s>", value_shape(value)))
    }
  }
  call
}

value_shape <- function(x) {
  if (is.function(x)) return("function")
  if (inherits(x, "velmo")) return("velmo run")
  if (is.data.frame(x)) return(sprintf("data frame %d x %d", nrow(x), ncol(x)))
  if (is.matrix(x)) {
    return(sprintf("%s matrix %d x %d", typeof(x), nrow(x), ncol(x)))
  }
  sprintf("%s of length %d", class(x)[1], length(x))
}

# Runs saved by 0.1.0 always used the built-in fitness, whose optimum is
# recorded; later runs record which fitness they used.
run_fitness_kind <- function(x) {
  kind <- x$settings$fitness
  if (is.null(kind)) "built-in" else kind
}

run_optimum <- function(x) {
  if (is.null(x$optimum)) NA_real_ else x$optimum
}
