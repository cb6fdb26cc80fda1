# What keeps a run's state whole around the generation loop: its end, which
# an interrupt must not cost, and the generator's state between generations.

# The run's result and its last checkpoint. Both are made with interrupts
# held back, so a Ctrl-C in the middle of the last write still returns the
# run (and leaves a whole checkpoint); the interrupt held back is taken
# here, where it is caught, rather than somewhere in the caller, where it
# would cost the result. A failed last write warns: the run itself is done.
close_run <- function(run, stopped, evaluator, checkpoint) {
  result <- NULL
  tryCatch({
    suspendInterrupts({
      result <- run_result(run, stopped, evaluator)
      if (!is.null(checkpoint)) {
        tryCatch(write_checkpoint(result, checkpoint), error = function(e) {
          warning(sprintf("The last checkpoint could not be written: %s",
                          conditionMessage(e)), call. = FALSE)
        })
      }
    })
    # Sys.sleep() looks for a pending interrupt at once.
    Sys.sleep(0)
  }, interrupt = function(condition) NULL)
  if (is.null(result)) result <- suspendInterrupts(run_result(run, stopped, evaluator))
  result
}

# Box-Muller makes normal deviates in pairs and keeps the second one inside
# R, outside `.Random.seed`, so a run resumed in another session would draw
# other deviates than the run going on. Setting the kind again drops the
# kept deviate without moving the stream: done wherever a generation is
# recorded or the generator restored, every generation starts from what
# `.Random.seed` alone says, resumed or not. Other kinds keep their whole
# state in `.Random.seed`.
settle_generator <- function() {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (is.integer(seed) && length(seed) > 0L && !is.na(seed[1L]) &&
      seed[1L] %/% 100L %% 100L == box_muller) {
    RNGkind(normal.kind = "Box-Muller")
  }
  invisible()
}

# The code of Box-Muller among the normal kinds in `.Random.seed[1]`.
box_muller <- 2L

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
