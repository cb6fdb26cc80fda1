# Checks of velmo()'s own arguments: the run's rules, its box and its
# first population.

# With elitism at least the population size, every row of each new
# generation is overwritten by the elites of the one before: the population
# never changes, which a run would otherwise do in silence.
warn_frozen_population <- function(settings, generations) {
  if (generations > 0 && settings$elitism >= settings$population_size) {
    velmo_warn(sprintf(paste0(
        "`elitism` (%d) is at least `population_size` (%d): each generation's ",
        "elites overwrite the whole next generation, so the population can ",
        "never change. Lower `elitism` or raise `population_size`."),
        settings$elitism, settings$population_size))
  }
  invisible()
}

check_patience <- function(x) {
  ok <- is_single_number(x) && x >= 1 && (is.infinite(x) || x == round(x))
  if (!ok) abort_arg("patience", "a single positive whole number or `Inf`", x)
  invisible(x)
}

# A run with no finite limit on its generations needs another rule to end it.
check_generations <- function(x, patience, target, max_evaluations = Inf) {
  if (is_single_number(x) && identical(as.double(x), Inf)) {
    if (is.finite(patience) || is.finite(target) || is.finite(max_evaluations)) {
      return(invisible(x))
    }
    abort_arg("generations", "a single non-negative whole number", x,
              paste("It can be `Inf` only when `patience`, `target` or",
                    "`max_evaluations` is finite."))
  }
  check_count(x, "generations")
}

# The target is in the user's own sign: a run that maximises stops once its
# best is at or above it, and `Inf` is then the value that never stops it.
check_target <- function(x, maximise = FALSE) {
  never <- if (maximise) Inf else -Inf
  if (!is_single_number(x) || identical(as.double(x), -never)) {
    abort_arg("target", sprintf("a single number below `%s` (or `%s` for none)",
                                if (maximise) "-Inf" else "Inf",
                                if (maximise) "Inf" else "-Inf"), x)
  }
  invisible(x)
}

check_budget <- function(x) {
  if (!is_single_number(x) || x < 1 || (is.finite(x) && x != round(x))) {
    abort_arg("max_evaluations", "a single positive whole number or `Inf`", x)
  }
  invisible(x)
}

# The search box from its bounds: numbers, finite, one per gene (single
# numbers recycled), lower <= upper, and names that agree with the genes'.
# Returns NULL for no box, or list(lower, upper) as double vectors named by
# the genes.
as_box <- function(lower, upper, genes, gene_names) {
  if (is.null(lower) && is.null(upper)) return(NULL)
  if (is.null(lower) || is.null(upper)) {
    velmo_abort(sprintf("`%s` is given without `%s`: a box needs both bounds.",
                        if (is.null(lower)) "upper" else "lower",
                        if (is.null(lower)) "lower" else "upper"))
  }
  bounds <- list(lower = lower, upper = upper)
  for (arg in names(bounds)) {
    x <- bounds[[arg]]
    if (!is.numeric(x) || is.object(x) || !is.null(dim(x)) ||
        !length(x) %in% c(1L, genes)) {
      abort_arg(arg, sprintf("a numeric vector of one value per parameter (%d) or a single number",
                             genes), x)
    }
    if (anyNA(x) || any(!is.finite(x))) {
      velmo_abort(sprintf("`%s` must hold finite numbers; element %d is %s.",
                          arg, which(!is.finite(x))[1],
                          format(x[which(!is.finite(x))[1]])))
    }
    if (!is.null(names(x)) && length(x) == genes && !is.null(gene_names) &&
        !identical(names(x), gene_names)) {
      velmo_abort(sprintf(paste0("The names of `%s` must be the parameters' names ",
                                 "(%s), in the same order."),
                          arg, paste0("\"", utils::head(gene_names, 3), "\"",
                                      collapse = ", ")))
    }
    bounds[[arg]] <- rep_len(as.double(x), genes)
  }
  above <- which(bounds$lower > bounds$upper)
  if (length(above) > 0L) {
    i <- above[1]
    velmo_abort(sprintf(paste0("`lower` must not exceed `upper`, but for ",
                               "parameter %d%s it is %s against %s."),
                        i, if (!is.null(gene_names)) sprintf(" (\"%s\")", gene_names[i]) else "",
                        format(bounds$lower[i], digits = 15),
                        format(bounds$upper[i], digits = 15)))
  }
  names(bounds$lower) <- gene_names
  names(bounds$upper) <- gene_names
  bounds
}

check_in_box <- function(x, box) {
  where <- outside_box(x, box$lower, box$upper)
  if (!is.null(where)) {
    velmo_abort(sprintf(paste0("`initial_population` must lie in the box of ",
                               "`lower` and `upper`: %s."), where))
  }
  invisible(x)
}

check_optimum <- function(x) {
  if (!is.null(x) && (!is_single_number(x) || !is.finite(x))) {
    abort_arg("optimum", "`NULL` or a single finite number", x)
  }
  invisible(x)
}

check_mutation_sd <- function(x, genes) {
  if (identical(x, "adaptive")) return(invisible(x))
  ok <- is.numeric(x) && is.null(dim(x)) && length(x) %in% c(1L, genes) &&
    !anyNA(x) && all(is.finite(x)) && all(x > 0)
  if (!ok && is.numeric(x) && is.null(dim(x)) && length(x) %in% c(1L, genes) &&
      length(x) > 1L) {
    at <- which(!(is.finite(x) & x > 0))[1]
    velmo_abort(sprintf(paste0("`mutation_sd` must hold a positive finite step for ",
                               "every gene, but its value %d (gene %d) is %s."),
                        at, at, describe_value(x[[at]])), "argument")
  }
  if (!ok) {
    expected <- if (genes == 1L) {
      "\"adaptive\" or a single positive finite number"
    } else {
      sprintf("\"adaptive\", a single positive finite number or one per gene (%d)",
              genes)
    }
    abort_arg("mutation_sd", expected, x)
  }
  invisible(x)
}

check_initial_population <- function(x, genes, gene_names, genes_arg) {
  check_numeric_matrix(x, "initial_population")
  if (nrow(x) == 0L) {
    velmo_abort("`initial_population` must have at least one row (individual).", "argument")
  }
  if (genes_arg != "initial_population") {
    check_gene_columns(x, "initial_population", genes, gene_names, genes_arg)
  }
  check_finite(x, "initial_population")
}

# The most common slip of a user coming from optim(): the objective given
# first, where velmo() takes its reference data.
check_not_objective <- function(reference_data) {
  if (is.function(reference_data)) {
    velmo_abort(paste0(
      "`reference_data` is a function. velmo()'s first argument is reference ",
      "data; give your function by name: `objective =` for a function of one ",
      "individual (as with optim()), or `fitness =` for a function of the ",
      "population matrix, e.g. velmo(objective = f, lower = c(0, 0), ",
      "upper = c(1, 10))."))
  }
  invisible(reference_data)
}

check_on_error <- function(x, objective) {
  if (!is.character(x) || length(x) != 1L || is.na(x) ||
      !x %in% c("stop", "worst")) {
    abort_arg("on_error", "\"stop\" or \"worst\"", x)
  }
  if (identical(x, "worst") && is.null(objective)) {
    velmo_abort(paste0(
      "`on_error = \"worst\"` applies to `objective`, a function of one ",
      "individual; a `fitness` function of the population can score its own ",
      "failures, as `NA`."))
  }
  invisible(x)
}

# The arguments of `...` go to the user's function, so there must be one,
# and a name that neither velmo() nor that function takes is far more
# likely a misspelt argument of velmo() than data.
check_dots <- function(dots, fun, arg, velmo_args, given = NULL) {
  check_partial_names(given, names(dots), fun, arg, velmo_args)
  if (length(dots) == 0L) return(invisible(dots))
  named <- setdiff(names(dots), "")
  if (is.null(fun)) {
    velmo_abort(sprintf(paste0(
      "velmo() has no argument %s. Arguments after the named ones are ",
      "passed on to your own `objective` or `fitness`, and this run has ",
      "neither.%s"),
      if (length(named) > 0L) paste0("`", named, "`", collapse = ", ")
      else "for the unnamed values given",
      closest_argument(named, velmo_args)))
  }
  formal <- names(formals(fun))
  if (is.null(formal) || "..." %in% formal) return(invisible(dots))
  unknown <- setdiff(named, formal)
  if (length(unknown) > 0L) {
    velmo_abort(sprintf(paste0(
      "%s is neither an argument of velmo() nor of `%s` (whose arguments ",
      "are %s).%s"),
      paste0("`", unknown, "`", collapse = ", "), arg,
      paste0("`", formal, "`", collapse = ", "),
      closest_argument(unknown, velmo_args)))
  }
  if (length(dots) > length(formal) - 1L) {
    velmo_abort(sprintf(paste0(
      "%d values are passed on to `%s`, which takes only %d argument%s after ",
      "its first."), length(dots), arg, length(formal) - 1L,
      if (length(formal) == 2L) "" else "s"))
  }
  invisible(dots)
}

closest_argument <- function(names, velmo_args) {
  velmo_args <- setdiff(velmo_args, "...")
  for (name in names) {
    near <- velmo_args[utils::adist(name, velmo_args)[1, ] <= 2]
    if (length(near) > 0L) {
      return(sprintf(" Did you mean `%s = `?", near[1]))
    }
  }
  ""
}

# A run of the user's own function resumed without it would otherwise be
# taken for a run of the built-in squared error, and its missing
# reference data blamed.
check_resume_function <- function(resume) {
  kind <- resume$settings$fitness
  if (!is.character(kind) || length(kind) != 1L) return(invisible(resume))
  if (identical(kind, "objective")) {
    velmo_abort(paste0("`resume` is a run of your own `objective` function: pass the ",
                       "same function as `objective` again."), "resume")
  }
  if (identical(kind, "user")) {
    velmo_abort(paste0("`resume` is a run of your own `fitness` function: pass the ",
                       "same function as `fitness` again."), "resume")
  }
  invisible(resume)
}

# The settings a resume was given that differ from the run's own: one given
# again with the value the run has is no change. `env` is velmo()'s frame.
changed_on_resume <- function(resume, given, env) {
  s <- resume$settings
  if (!is.list(s)) return(given)
  same <- function(name) {
    value <- get(name, envir = env)
    switch(name,
      lower = , upper = {
        box <- tryCatch(integer_box(as_box(env$lower %||% s$lower,
                                           env$upper %||% s$upper,
                                           s$genes, names(s$lower)),
                                    s$integer %||% integer()),
                        velmo_error = function(e) NULL)
        !is.null(box) && identical(unname(box[[name]]), unname(s[[name]]))
      },
      length = identical(as.double(value), as.double(s$genes)),
      initial_population = FALSE,
      integer = identical(integer_positions(value, s$genes, names(s$lower)),
                          s$integer %||% integer()),
      is.atomic(value) && !is.object(value) &&
        identical(unname(value), unname(s[[name]])) ||
        (is.numeric(value) && is.numeric(s[[name]]) &&
           identical(as.double(value), as.double(s[[name]])))
    )
  }
  given[!vapply(given, function(name) {
    isTRUE(tryCatch(same(name), error = function(e) FALSE))
  }, logical(1))]
}

# Sizes that R's integers cannot hold (a population of more than 2^31 - 1
# values, or its restarts' growth) are refused before any memory is asked
# for, naming the argument, rather than met as an overflow inside the run.
check_run_size <- function(settings) {
  limit <- .Machine$integer.max
  for (arg in c("population_size", "num_offspring")) {
    cells <- as.double(settings[[arg]]) * settings$genes
    if (cells > limit) {
      velmo_abort(sprintf(paste0(
        "`%s` (%s) times the number of genes (%d) is %s values, more than a ",
        "population can hold (%d); lower `%s`."),
        arg, format(settings[[arg]]), settings$genes,
        format(cells, big.mark = ",", scientific = FALSE), limit, arg))
    }
  }
  invisible(settings)
}

# A generation needs `num_parents` rows that can be ranked. The run works in
# its own sign (lower is better), so for a maximised objective the values
# that cannot be ranked are, in the user's own terms, -Inf, not Inf.
check_feasible_generation <- function(fitness, num_parents, generation,
                                      maximise = FALSE) {
  eligible <- sum(fitness < Inf, na.rm = TRUE)
  if (eligible >= num_parents) return(invisible(fitness))
  velmo_abort(sprintf(paste0(
    "only %d of the %d individuals of generation %d have a fitness %s, but ",
    "`num_parents` is %d."),
    eligible, length(fitness), generation,
    if (maximise) "above -Inf" else "below Inf", num_parents), "contract")
}

# The points of `values` (newly scored) where `objective` failed, under
# `on_error = "worst"`.
failed_count <- function(values, settings) {
  if (identical(settings$on_error, "worst")) count_failed(values) else 0L
}

# Fewer rows than the population are suggestions; the rest is drawn, from
# the reference data or in the box, so one of them is needed.
check_suggestions <- function(initial_population, population_size, box,
                              reference_data) {
  if (!is_single_number(population_size) ||
      nrow(initial_population) >= population_size ||
      !is.null(box) || !is.null(reference_data)) {
    return(invisible(initial_population))
  }
  velmo_abort(sprintf(paste0(
    "`initial_population` has %d rows for a population of %s: the rest ",
    "would be drawn from `reference_data` or in the box, and there is ",
    "neither. Give `lower` and `upper`, or as many rows as `population_size`."),
    nrow(initial_population), format(population_size)))
}

# R matches a name that begins an argument's name to that argument (`t` to
# `target`) before anything is left for `...`: a data argument of the
# user's function so named never reaches it.
check_partial_names <- function(given, dot_names, fun, arg, velmo_args) {
  if (is.null(given) || is.null(fun)) return(invisible())
  formal <- names(formals(fun))
  partial <- setdiff(given[given != ""], c(velmo_args, dot_names))
  taken <- intersect(partial, formal)
  if (length(taken) == 0L) return(invisible())
  name <- taken[1]
  full <- velmo_args[startsWith(velmo_args, name)]
  velmo_abort(sprintf(paste0(
    "`%s` was taken as velmo()'s `%s` (R matches the start of an argument's ",
    "name), so it does not reach `%s`. Pass it in a closure instead, e.g. ",
    "`%s = function(x) f(x, %s = value)`."),
    name, full[1], arg, arg, name))
}

# The schedule of a run: "generations", or "steady" for single individuals
# on each worker, which needs your own function, workers that take the next
# individual as they free up (or none), and a run of its own.
check_schedule <- function(schedule, cluster, own, resume, checkpoint,
                           supplied, restarts, rescore) {
  if (inherits(resume, "velmo") && identical(resume$settings$schedule, "steady")) {
    velmo_abort(paste0(
      "`resume` is a run of `schedule = \"steady\"`, and such runs cannot be ",
      "resumed. Start a new run from its final population instead: ",
      "`initial_population = fit$population`."), "resume")
  }
  choices <- c("generations", "steady")
  if (identical(schedule, choices)) return("generations")
  if (!is.character(schedule) || length(schedule) != 1L || is.na(schedule) ||
      !schedule %in% choices) {
    abort_arg("schedule", "\"generations\" or \"steady\"", schedule)
  }
  if (schedule == "generations") return(schedule)
  fix <- "; or leave `schedule` at \"generations\"."
  if (!is.null(resume)) {
    velmo_abort(paste0("`schedule = \"steady\"` starts a run and cannot resume ",
                       "one: drop `resume`", fix))
  }
  if (!is.null(checkpoint)) {
    velmo_abort(paste0("`schedule = \"steady\"` writes no checkpoints, as its ",
                       "runs cannot be resumed: drop `checkpoint`", fix))
  }
  if (is.null(own)) {
    velmo_abort(paste0("`schedule = \"steady\"` is for an expensive objective ",
                       "of your own: give `objective` or `fitness`", fix))
  }
  if ("restarts" %in% supplied && isTRUE(restarts)) {
    velmo_abort(paste0("`schedule = \"steady\"` makes no restarts, which start ",
                       "a whole population at once: drop `restarts = TRUE`", fix))
  }
  if (isTRUE(rescore)) {
    velmo_abort(paste0("`schedule = \"steady\"` scores each individual once: ",
                       "drop `rescore = TRUE`", fix))
  }
  if (is.null(cluster)) return(schedule)
  kind <- cluster_backend(cluster)
  if (kind == "mirai" && has_dispatcher(NULL)) return(schedule)
  workers <- if (kind == "prepared") cluster$cluster else cluster
  if (kind %in% c("future", "mirai") || dispatch_mode(workers) != "socket") {
    velmo_abort(paste0(
      "`schedule = \"steady\"` hands single individuals to whichever worker ",
      "is free, which needs the workers of a PSOCK or FORK cluster ",
      "(parallel::makePSOCKcluster(), parallel::makeForkCluster(), ",
      "parallelly::makeClusterPSOCK()) or the daemons of mirai::daemons() ",
      "with its dispatcher (`cluster = \"mirai\"`), not ",
      if (kind == "future") "`cluster = \"future\"`" else "this cluster",
      ": pass one of those, or none to score in this session", fix),
      subclass = "velmo_cluster_kind_error")
  }
  schedule
}
