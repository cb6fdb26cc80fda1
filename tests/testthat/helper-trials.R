# Ctrl-C at random instants: a child process starts run after run, each of
# which only a SIGINT can end, and checks what every interrupted run
# returned and left in its checkpoint. The parent sends one SIGINT per run
# after a random delay. Used by test-run_state.R (a few trials) and by
# tools/interrupt_trials.R (the full count).

# Two shapes: a tiny problem, where most of a generation's time goes to the
# driver's bookkeeping, and a small one where the operators take most.
trial_shapes <- list(
  tiny = list(reference = matrix(c(1.5, -2, 0.25, 3, 2, -1, 0.5, 4, 1, -3, 0, 2),
                                 nrow = 4), size = 6L),
  small = list(reference = matrix(sin(seq_len(40 * 24)) * 3, nrow = 40), size = 30L)
)

# Runs in the child. `trials` names a shape per trial; checkpoints go to
# `dir`. Returns one list of findings per trial.
interrupt_trials_child <- function(trials, dir, shapes) {
  library(Velmo)
  fields <- c("best", "best_fitness", "best_generation", "history", "population",
              "fitness", "generations", "seed_end")
  # A consistent run, and one that resumed for 3 more generations is the
  # uninterrupted run of as many generations.
  judge <- function(fit, shape, seed) {
    if (!inherits(fit, "velmo")) return(list(consistent = FALSE, resumes = FALSE))
    g <- fit$generations
    consistent <- nrow(fit$history) == g + 1L &&
      identical(as.integer(fit$history$generation), 0:g) &&
      fit$best_generation <= g &&
      identical(fit$history$best_so_far[g + 1L], fit$best_fitness)
    resumes <- tryCatch({
      set.seed(seed)
      whole <- velmo(shape$reference, shape$size, g + 3L, progress = FALSE)
      more <- velmo(shape$reference, resume = fit, generations = 3, progress = FALSE)
      identical(more[fields], whole[fields])
    }, error = function(e) FALSE)
    list(consistent = consistent, resumes = resumes)
  }
  lapply(seq_along(trials), function(k) {
    shape <- shapes[[trials[k]]]
    path <- file.path(dir, sprintf("trial%d.rds", k))
    seen <- -1L
    cat("start", k, "\n")
    flush(stdout())
    fit <- tryCatch(suppressWarnings({
      set.seed(k)
      velmo(shape$reference, shape$size, 1e7, checkpoint = path,
            checkpoint_every = 5, progress = FALSE,
            monitor = function(state) seen <<- state$generation)
    }), interrupt = function(e) NULL)
    saved <- if (file.exists(path)) tryCatch(readRDS(path), error = function(e) "unreadable")
    found <- list(
      shape = trials[k],
      # Stopped before its first population was scored: nothing to return.
      escaped = is.null(fit),
      before_first = is.null(fit) && seen < 0L,
      generations = if (!is.null(fit)) fit$generations else NA_integer_,
      returned = if (!is.null(fit)) judge(fit, shape, k),
      checkpoint = if (!is.null(saved)) judge(saved, shape, k),
      leftovers = setdiff(list.files(dir, all.files = TRUE, no.. = TRUE),
                          basename(path))
    )
    unlink(path)
    cat("done", k, "\n")
    flush(stdout())
    found
  })
}

# Runs the trials in one child, sending each run one SIGINT after the given
# delay (in seconds) once it has started.
run_interrupt_trials <- function(trials, delays, libpath = .libPaths()) {
  dir <- tempfile("trials-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  child <- callr::r_bg(interrupt_trials_child, args = list(trials, dir, trial_shapes),
                       libpath = libpath, stdout = "|", stderr = "2>&1")
  on.exit(if (child$is_alive()) child$kill(), add = TRUE)
  lines <- character()
  wait <- function(pattern) {
    lines <<- wait_for_line(child, pattern, 120, seen = lines)
    any(grepl(pattern, lines))
  }
  for (k in seq_along(trials)) {
    if (!wait(sprintf("^start %d $", k))) break
    Sys.sleep(delays[k])
    child$interrupt()
    if (!wait(sprintf("^done %d $", k))) break
  }
  child$wait(120000)
  child$get_result()
}

# Counts of what the trials found.
tally_trials <- function(found) {
  ok <- function(part) !is.null(part) && isTRUE(part$consistent) && isTRUE(part$resumes)
  data.frame(
    shape = vapply(found, `[[`, "", "shape"),
    escaped_before_first = vapply(found, function(f) f$before_first, logical(1)),
    escaped_later = vapply(found, function(f) f$escaped && !f$before_first, logical(1)),
    returned_ok = vapply(found, function(f) ok(f$returned), logical(1)),
    checkpoint_ok = vapply(found, function(f) is.null(f$checkpoint) || ok(f$checkpoint), logical(1)),
    leftovers = vapply(found, function(f) length(f$leftovers) > 0L, logical(1)),
    generations = vapply(found, function(f) as.integer(f$generations), integer(1))
  )
}
