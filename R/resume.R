# What a run given as `resume` must be for velmo() to continue it: whole,
# readable by this version, with settings velmo() itself would accept, a
# state that fits those settings and the checksum stored with it, and a
# generator state that R can take up. A checkpoint is read from a file that
# anything may have touched, so every part the run goes on from is checked
# here, before any work, rather than failing generations later far from
# the cause.

check_resume_state <- function(x) {
  check_resume_version(x$version)
  check_resume_fields(x)
  check_resume_settings(x$settings)
  check_resume_consistency(x)
  check_resume_seed(x$seed_end, "seed_end")
  check_resume_seed(x$seed_start, "seed_start")
  check_resume_checksum(x)
  invisible(x)
}

resume_abort <- function(message) {
  velmo_abort(message, "resume")
}

check_resume_version <- function(version) {
  parsed <- if (is.character(version) && length(version) == 1L && !is.na(version)) {
    tryCatch(package_version(version), error = function(e) NULL)
  }
  if (is.null(parsed)) {
    resume_abort(sprintf(paste0(
      "`resume` does not say which version of Velmo wrote it (its `version` ",
      "is %s), so it cannot be read safely. Resume from a run or checkpoint ",
      "that velmo() wrote."), describe_value(version)))
  }
  if (parsed > package_version(velmo_version())) {
    resume_abort(sprintf(paste0(
      "`resume` was written by Velmo %s, newer than this Velmo %s, which ",
      "cannot tell what it holds. Install Velmo %s or later to resume it."),
      version, velmo_version(), version))
  }
  invisible(version)
}

# The fields the run goes on from, with the type each must have. Fields
# beyond these (added by later versions) are covered by the checksum.
resume_fields <- list(
  best = function(x) is.numeric(x) && is.null(dim(x)),
  best_fitness = function(x) is.numeric(x) && length(x) == 1L,
  best_generation = function(x) is_single_number(x) && x >= 0,
  history = function(x) {
    is.data.frame(x) &&
      all(c("generation", "best", "mean", "median", "best_so_far", "step") %in% names(x))
  },
  population = function(x) is.matrix(x) && is.double(x),
  fitness = function(x) is.double(x) && is.null(dim(x)),
  optimum = function(x) is.numeric(x) && length(x) == 1L,
  generations = function(x) is_single_number(x) && x >= 0 && x == round(x),
  settings = is.list,
  seed_start = function(x) is.null(x) || is.integer(x),
  seed_end = is.integer,
  elapsed = function(x) {
    x <- unclass(x)
    is.numeric(x) && length(x) == 1L && !is.na(x) && x >= 0
  }
)

check_resume_fields <- function(x) {
  missing <- setdiff(names(resume_fields), names(x))
  if (length(missing) > 0L) {
    resume_abort(sprintf(paste0(
      "`resume` lacks %s, which a run returned by velmo() holds: it is not ",
      "a whole run (a damaged checkpoint?). Resume from another copy."),
      paste0("`", missing, "`", collapse = ", ")))
  }
  columns <- c("generation", "best", "mean", "median", "best_so_far", "step")
  if (is.data.frame(x$history) && !all(columns %in% names(x$history))) {
    resume_abort(sprintf(paste0(
      "`resume$history` lacks the column%s %s that a run of this version ",
      "records (a damaged checkpoint, or one of an older version?). Resume ",
      "from another copy."),
      if (sum(!columns %in% names(x$history)) == 1L) "" else "s",
      paste0("`", setdiff(columns, names(x$history)), "`", collapse = ", ")))
  }
  for (name in names(resume_fields)) {
    if (!isTRUE(resume_fields[[name]](x[[name]]))) {
      resume_abort(sprintf(paste0(
        "`resume$%s` is %s, which no run returned by velmo() holds (a ",
        "damaged or edited checkpoint?). Resume from another copy."),
        name, describe_value(x[[name]])))
    }
  }
  invisible(x)
}

# A count that may not exceed the setting `limit`, checked as velmo()
# checks the argument.
count_within <- function(arg, limit, min = 0) {
  function(x, s) {
    check_count(x, arg, min = min)
    check_not_above(x, arg, s[[limit]], limit)
  }
}

# The checks velmo() makes on a new run's arguments, on the settings the
# run brings. A setting that a later version adds can add its check here.
resume_setting_checks <- list(
  population_size = function(x, s) check_count(x, "population_size", min = 1),
  num_parents = count_within("num_parents", "population_size", min = 1),
  num_offspring = function(x, s) check_count(x, "num_offspring"),
  mutation_rate = function(x, s) check_rate(x, "mutation_rate"),
  num_replaced = count_within("num_replaced", "num_offspring"),
  mutation_sd = function(x, s) check_mutation_sd(x, s$genes),
  elitism = count_within("elitism", "population_size"),
  patience = function(x, s) check_patience(x),
  target = function(x, s) check_target(x, isTRUE(s$maximise)),
  fitness = function(x, s) {
    if (!is.character(x) || length(x) != 1L ||
        !x %in% c("built-in", "user", "objective")) {
      abort_arg("fitness", "\"built-in\", \"user\" or \"objective\"", x)
    }
  },
  genes = function(x, s) check_count(x, "genes", min = 1),
  # A run of a box without reference data has no samples.
  samples = function(x, s) {
    if (!(identical(x, NA_integer_) && !identical(s$fitness, "built-in"))) {
      check_count(x, "samples", min = 1)
    }
  }
)

# Settings that runs of earlier versions lack: checked where present.
resume_optional_checks <- list(
  maximise = function(x, s) check_flag(x, "maximise"),
  rescore = function(x, s) check_flag(x, "rescore"),
  restarts = function(x, s) check_flag(x, "restarts"),
  max_evaluations = function(x, s) check_budget(x),
  on_error = function(x, s) check_on_error(x, "objective"),
  integer = function(x, s) {
    if (!identical(integer_positions(x, s$genes, NULL), x)) {
      abort_arg("integer", "increasing gene positions", x)
    }
  },
  box_rule = function(x, s) if (!is.null(x)) box_rule(x),
  lower = function(x, s) {
    if (!is.null(x) || !is.null(s$upper)) as_box(x, s$upper, s$genes, names(x))
  }
)

check_resume_settings <- function(settings) {
  # Counts first: the others are checked against them.
  order <- c("genes", "samples", "population_size", "num_offspring",
             setdiff(names(resume_setting_checks),
                     c("genes", "samples", "population_size", "num_offspring")))
  for (name in order) {
    if (is.null(settings[[name]])) {
      resume_abort(sprintf(paste0(
        "`resume$settings` lacks `%s`: it is not the settings of a whole ",
        "run (a damaged checkpoint?). Resume from another copy."), name))
    }
    check_resume_setting(resume_setting_checks[[name]], settings[[name]], settings)
  }
  for (name in names(resume_optional_checks)) {
    if (name %in% names(settings)) {
      check_resume_setting(resume_optional_checks[[name]], settings[[name]], settings)
    }
  }
  invisible(settings)
}

check_resume_setting <- function(check, value, settings) {
  tryCatch(check(value, settings), error = function(e) {
    resume_abort(sprintf(paste0(
      "`resume` holds settings that velmo() would refuse (an ",
      "edited checkpoint?): %s"), conditionMessage(e)))
  })
}

# The parts of the state must fit the settings and one another.
check_resume_consistency <- function(x) {
  s <- x$settings
  g <- x$generations
  h <- x$history
  # Restarts grow the population beyond the size the run started with.
  size <- x$search_state$counts$size %||% s$population_size
  problem <- if (!identical(dim(x$population), c(as.integer(size), as.integer(s$genes)))) {
    sprintf("its population is %d x %d, but its settings say %s individuals of %s genes",
            nrow(x$population), ncol(x$population), format(size),
            format(s$genes))
  } else if (length(x$fitness) != size) {
    sprintf("it holds %d fitness values for %s individuals", length(x$fitness),
            format(size))
  } else if (length(x$best) != s$genes) {
    sprintf("its best individual has %d values for %s genes", length(x$best),
            format(s$genes))
  } else if (anyNA(x$population) && identical(s$fitness, "built-in")) {
    # Reference data may hold missing values only for a user's fitness.
    "its population holds missing values"
  } else if (nrow(h) != g + 1) {
    sprintf("its history has %d rows for generations 0 to %s", nrow(h), format(g))
  } else if (!identical(as.double(h$generation), as.double(seq.int(0, length.out = nrow(h))))) {
    "its history does not count the generations from 0 one by one"
  } else if (x$best_generation > g) {
    sprintf("its best individual is from generation %s, after its last (%s)",
            format(x$best_generation), format(g))
  } else if (!identical(as.double(h$best_so_far[nrow(h)]), as.double(x$best_fitness))) {
    "its best fitness is not the best fitness its history records"
  } else if (is.numeric(s$generations) && isTRUE(s$generations < g)) {
    sprintf("it has run %s generations of the %s its settings allow", format(g),
            format(s$generations))
  }
  if (!is.null(problem)) {
    resume_abort(sprintf(paste0(
      "`resume` is not a consistent run: %s (a damaged or edited ",
      "checkpoint?). Resume from another copy."), problem))
  }
  invisible(x)
}

# The generator state a run goes on from: one R takes up as it is, for a
# kind whose whole state `.Random.seed` holds. R would otherwise warn and
# seed itself from the clock, and the run would go on from anything.
check_resume_seed <- function(seed, field) {
  if (is.null(seed) && field == "seed_start") return(invisible())
  kind <- if (is.integer(seed) && length(seed) >= 1L && !is.na(seed[1L])) seed[1L] else NA
  uniform <- kind %% 100L
  normal <- kind %/% 100L %% 100L
  sample <- kind %/% 10000L
  lengths <- c(3L, 2L, 2L, 625L, 101L, NA, 101L, 6L)
  bad <- function(why) {
    resume_abort(sprintf(paste0(
      "`resume$%s` is not a state of R's random number generator: %s (a ",
      "damaged or edited checkpoint?). The run cannot go on from it; resume ",
      "from another copy."), field, why))
  }
  if (is.na(kind) || kind < 0L || uniform > 7L || normal > 5L || sample > 1L) {
    bad(sprintf("its first value, %s, names no generator kind",
                if (is.integer(seed) && length(seed) >= 1L) format(seed[1L]) else describe_value(seed)))
  }
  if (uniform == 5L || normal == 3L) {
    resume_abort(sprintf(paste0(
      "`resume` was run with a user-supplied %s generator, whose state R ",
      "does not keep in `.Random.seed`, so it cannot go on exactly where it ",
      "stopped. Runs with R's own generators can be resumed."),
      if (uniform == 5L) "uniform" else "normal"))
  }
  if (length(seed) != lengths[uniform + 1L] + 1L || anyNA(seed[-1L])) {
    bad(sprintf("%s needs %d values, not %d", c(
      "Wichmann-Hill", "Marsaglia-Multicarry", "Super-Duper",
      "Mersenne-Twister", "Knuth-TAOCP", "user-supplied", "Knuth-TAOCP-2002",
      "L'Ecuyer-CMRG")[uniform + 1L], lengths[uniform + 1L] + 1L, length(seed)))
  }
  if (uniform == 3L && all(seed[-(1:2)] == 0L)) bad("its Mersenne-Twister state is all zero")
  # R's own checks, on a copy of the state: a warning or error means R would
  # not take it up as it is.
  current <- current_seed()
  if (is.null(current)) return(invisible())
  on.exit(restore_seed(current), add = TRUE)
  assign(".Random.seed", seed, envir = globalenv())
  refused <- tryCatch({
    withCallingHandlers(stats::runif(1L), warning = function(w) {
      stop(conditionMessage(w), call. = FALSE)
    })
    NULL
  }, error = function(e) conditionMessage(e))
  if (!is.null(refused)) bad(sprintf("R says \"%s\"", refused))
  invisible()
}

check_resume_checksum <- function(x) {
  written <- x$fingerprint$byte_order
  if (!is.null(x$checksum) && !identical(written, .Platform$endian)) {
    velmo_warn(sprintf(paste0(
        "`resume` was written on a platform of %s byte order, whose ",
        "checksum and fingerprints this %s-endian platform cannot ",
        "recompute: make sure it is the run you mean to continue, with its ",
        "reference data and function."), describe_value(written),
        .Platform$endian))
    return(invisible(x))
  }
  if (is.null(x$checksum)) {
    velmo_warn(paste0(
      "`resume` carries no checksum of its state nor fingerprints of its ",
      "data and function (it was written by an earlier Velmo), so they ",
      "cannot be checked: make sure it is the run you mean to continue."))
    return(invisible(x))
  }
  checksum <- state_checksum(x)
  if (is.na(checksum)) {
    velmo_warn(paste0(
      "`resume` was written by Velmo 0.3.1 or earlier, whose checksum is ",
      "computed through a file in R's temporary directory, and none can be ",
      "written there now: its state cannot be checked. Make sure it is the ",
      "run you mean to continue."))
    return(invisible(x))
  }
  if (!identical(x$checksum, checksum)) {
    resume_abort(paste0(
      "`resume` has been edited or damaged since velmo() wrote it: what it ",
      "holds no longer matches the checksum stored with it. Resume from an ",
      "unchanged copy of the run or of its checkpoint."))
  }
  invisible(x)
}

check_resume_check <- function(x) {
  choices <- c("all", "data")
  if (identical(x, choices)) return("all")
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    abort_arg("resume_check", "\"all\" or \"data\"", x)
  }
  x
}

# After the checks of what the run holds: does this call give it the data
# and the function it was run with? Returns the fingerprint the run goes on
# with: that of this call, recording what `resume_check = "data"` let
# through.
check_resume_fingerprint <- function(resume, fingerprint, reference_data = NULL,
                                     check = "all") {
  old <- resume$fingerprint
  if (!identical(old$byte_order, fingerprint$byte_order)) {
    return(fingerprint)
  }
  if (!is.null(old) && !identical(old$scheme, fingerprint$scheme)) {
    # A run of Velmo 0.3.1 or earlier: its digests are of another kind.
    if (!is.null(old$fitness)) {
      velmo_warn(paste0(
        "`resume` was written by Velmo 0.3.1 or earlier, whose fingerprint ",
        "of your function this version does not compute, so it cannot be ",
        "checked: make sure it is the function the run was made with."))
    }
    legacy <- legacy_fingerprint(reference_data)
    if (anyNA(legacy$reference)) return(fingerprint)
    old <- list(reference = old$reference)
    fingerprint_now <- legacy
  } else {
    fingerprint_now <- fingerprint
  }
  changed <- fingerprint_changes(
    old, fingerprint_now,
    if (identical(resume$settings$fitness, "objective")) "objective" else "fitness"
  )
  if (!is.null(changed$data)) resume_abort(changed$data)
  if (!is.null(changed$fun)) {
    if (identical(check, "all")) resume_abort(paste(changed$fun, changed$fun_fix))
    fingerprint$resumed_with <- c(old$resumed_with, sprintf(
      "resumed after generation %d with resume_check = \"data\": %s",
      resume$generations, changed$fun))
  } else {
    fingerprint$resumed_with <- old$resumed_with
  }
  fingerprint
}

# A run can only go on against reference data of the shape and genes it was
# run on; other values would be read as if they were the same genes.
check_resume <- function(x, reference_data) {
  if (!inherits(x, "velmo") || !is.list(x) || !is.list(x$settings)) {
    abort_arg("resume", "a run returned by velmo() (or read from its checkpoint)",
              x)
  }
  check_resume_state(x)
  s <- x$settings
  if (is.null(reference_data)) {
    if (identical(s$fitness, "built-in") || !is.na(s$samples %||% NA)) {
      velmo_abort(paste0("`resume` was run on reference data: pass the same ",
                         "`reference_data` again."), "resume")
    }
    return(invisible(x))
  }
  if (!identical(c(s$genes, s$samples), dim(reference_data))) {
    velmo_abort(sprintf(paste0("`reference_data` is %d x %d, but `resume` was run ",
                               "on reference data of %d genes x %d samples."),
                        nrow(reference_data), ncol(reference_data), s$genes,
                        s$samples), "resume")
  }
  if (!identical(colnames(x$population), rownames(reference_data))) {
    velmo_abort(paste0("The row names of `reference_data` are not the gene names ",
                       "`resume` was run with."), "resume")
  }
  invisible(x)
}
