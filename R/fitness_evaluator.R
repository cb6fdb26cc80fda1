# Where fitness is computed, for velmo() and evaluate_fitness(): in this
# session or over the workers of a cluster. One place decides, so the driver
# never needs to know.
#
# fitness_evaluator() returns list(evaluate = function(population,
# generation), finish = function(), used = function()). evaluate() returns
# exactly what evaluate_fitness_cpp(reference_data, population) returns, or
# the user's function's values as as_fitness_values() leaves them;
# finish() releases whatever the evaluator set up and is safe to call more
# than once; used() tells whether a cluster has computed any fitness.
# Reference data and populations arrive as double matrices: the entry points
# convert them, so every numeric type takes the same path.
fitness_evaluator <- function(reference_data, cluster = NULL, fitness = NULL,
                              timeout = Inf, packages = NULL) {
  force(reference_data)
  if (is.null(cluster)) return(local_evaluator(reference_data, fitness))

  kind <- cluster_backend(cluster)
  if (kind == "future") {
    return(future_evaluator(reference_data, fitness, timeout, packages))
  }
  if (kind == "mirai") {
    prepared <- open_daemons(reference_data, fitness, timeout)
    owned <- TRUE
  } else if (kind == "prepared") {
    check_prepared_cluster(cluster, reference_data, fitness)
    prepared <- cluster
    owned <- FALSE
  } else {
    prepared <- if (is.null(fitness)) {
      open_cluster(cluster, reference_data = reference_data, timeout = timeout)
    } else {
      open_cluster(cluster, fitness = fitness, timeout = timeout)
    }
    owned <- TRUE
  }

  used <- FALSE
  evaluate <- if (is.null(fitness)) {
    function(population, generation = NULL) {
      if (!cluster_pays(worker_count(prepared), reference_data, population)) {
        return(evaluate_fitness_cpp(reference_data, population))
      }
      if (prepared$pinned && !prepared$state$sent) send_reference(prepared)
      fitness <- cluster_fitness(prepared, population, "squared_error", timeout)
      used <<- TRUE
      fitness
    }
  } else {
    # A user's function always goes to the workers: it is given a cluster
    # because it is expensive, and its cost cannot be known beforehand.
    watch <- watch_cluster_fitness(fitness)
    function(population, generation = NULL) {
      prepared <<- watch(prepared, owned)
      fitness <- cluster_fitness(prepared, population, "user_fitness", timeout)
      used <<- TRUE
      fitness
    }
  }
  finished <- FALSE
  list(
    evaluate = evaluate,
    finish = function() {
      if (owned && !finished) {
        finished <<- TRUE
        release_cluster(prepared)
      }
      invisible(NULL)
    },
    used = function() used
  )
}

# What `cluster` is: "prepared" (by prepare_cluster()), "cluster" (any
# cluster of the parallel package's kind) or "future" (the current future
# plan). Objects that look like one of these but are not say what to pass
# instead.
cluster_backend <- function(cluster, prepared = TRUE) {
  if (prepared && inherits(cluster, "velmo_cluster")) return("prepared")
  # A plan carries the class "cluster" too, but it is a function.
  if (inherits(cluster, "FutureStrategy") ||
      (is.function(cluster) && inherits(cluster, "future"))) {
    velmo_abort(sprintf(paste0(
      "`cluster` is a future plan (%s), which cannot be passed itself: set ",
      "it with future::plan() and pass `cluster = \"future\"`, which ",
      "scores the population in blocks over the plan's workers, e.g. ",
      "future::plan(future::multisession, workers = 4) and then velmo(..., ",
      "cluster = \"future\")."), plan_name(cluster)),
      subclass = "velmo_cluster_kind_error")
  }
  if (is.character(cluster) && length(cluster) == 1 && !is.na(cluster)) {
    if (cluster == "future") {
      if (!requireNamespace("future", quietly = TRUE)) {
        velmo_abort(paste0(
          "`cluster = \"future\"` needs the future package; install it with ",
          "install.packages(\"future\") and set a plan with future::plan()."
        ), subclass = "velmo_cluster_kind_error")
      }
      return("future")
    }
    if (cluster == "mirai") {
      if (!requireNamespace("mirai", quietly = TRUE)) {
        velmo_abort(paste0(
          "`cluster = \"mirai\"` needs the mirai package; install it with ",
          "install.packages(\"mirai\") and start daemons with mirai::daemons()."
        ), subclass = "velmo_cluster_kind_error")
      }
      if (identical(mirai::status()$daemons, 0L)) {
        velmo_abort(paste0(
          "`cluster = \"mirai\"` uses the daemons of mirai::daemons(), and none ",
          "are set: start them first, e.g. mirai::daemons(4) on this machine, or ",
          "pass a cluster, cl <- mirai::make_cluster(4), as `cluster = cl`."
        ), subclass = "velmo_cluster_kind_error")
      }
      return("mirai")
    }
  }
  if (!inherits(cluster, "cluster") || length(cluster) == 0L) {
    velmo_abort(paste0(
      "`cluster` must be a cluster from the parallel package (e.g. ",
      "parallel::makePSOCKcluster(2) or mirai::make_cluster(2)), \"future\" ",
      "for the plan set with future::plan()",
      if (prepared) ", or an object returned by prepare_cluster()",
      ", not ", describe_value(cluster), ".",
      if (inherits(cluster, "cluster")) " It has no workers."
    ), subclass = "velmo_cluster_argument_error")
  }
  "cluster"
}

local_evaluator <- function(reference_data, fitness) {
  evaluate <- if (is.null(fitness)) {
    function(population, generation = NULL) {
      evaluate_fitness_cpp(reference_data, population)
    }
  } else {
    function(population, generation = NULL) {
      as_fitness_values(fitness(population), nrow(population))
    }
  }
  list(evaluate = evaluate, finish = function() invisible(NULL),
       used = function() FALSE)
}

# Measured with local workers (bench/cluster.R). Sending a block costs time
# per value (rows x genes), computing it costs time per value and sample, so
# with fewer samples than this the cluster cannot win however large the
# population ...
cluster_min_samples_default <- 1024
# ... and with more, the work saved (the rows no longer computed in the
# calling session, x genes x samples) must also pay for the exchange itself,
# which with parallel's default sockets includes a wait of about 40 ms for
# a delayed TCP acknowledgement.
cluster_min_work_default <- 5e8

# Whether the squared error of this population is worth computing on the
# workers. The compiled kernel's cost grows with the rows it scores (it pads
# a population only to a handful of rows), so cost is modelled as rows x
# genes x samples, with no knowledge of how the kernel blocks its loops.
cluster_pays <- function(workers, reference_data, population) {
  min_samples <- check_cluster_option("velmo.cluster_min_samples",
                                      cluster_min_samples_default)
  min_work <- check_cluster_option("velmo.cluster_min_work",
                                   cluster_min_work_default)
  genes <- nrow(reference_data)
  samples <- ncol(reference_data)
  size <- nrow(population)
  largest_block <- ceiling(size / max(min(workers, size), 1))
  saved <- (size - largest_block) * as.double(genes) * samples
  samples >= min_samples && saved >= min_work
}

# What a user's fitness function returned, as the double vector the rest of
# the run works with (names and dimensions dropped; logical NAs, which is
# what `NA` is in R, as missing numbers).
as_fitness_values <- function(value, n) {
  # What a vectorised objective returns as a rule (rowSums() and the like),
  # taken as it is: this runs once per generation.
  if (is.double(value) && is.null(attributes(value)) && length(value) == n) {
    return(value)
  }
  if (is.logical(value) && !is.object(value) && all(is.na(value))) {
    value <- as.double(value)
  }
  if (is.object(value) && !is.factor(value) && is.atomic(value)) {
    velmo_abort(sprintf(paste0("`fitness` returned an object of class <%s> (of ",
                               "length %.0f); it must return a plain numeric vector ",
                               "with one value per individual (%d). Return the ",
                               "numbers themselves, e.g. with as.numeric()."),
                        paste(class(value), collapse = "/"),
                        as.double(length(value)), n), "fitness")
  }
  if (!is.numeric(value) || is.object(value) || length(value) != n) {
    hint <- if (is.numeric(value) && length(value) == 1L && n > 1L) {
      paste0(" It looks like a function of one individual: pass it as ",
             "`objective = f` instead, and velmo() applies it to each row.")
    } else {
      ""
    }
    velmo_abort(sprintf(paste0("`fitness` returned %s; it must return a numeric ",
                               "vector with one value per individual (%d).%s"),
                        describe_value(value), n, hint), "fitness")
  }
  as.vector(value, "double")
}
