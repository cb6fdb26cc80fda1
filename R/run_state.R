# What keeps a run's state whole around the generation loop: the stage it
# is at, which a failure is reported by, and its end, which an interrupt
# must not cost.

# The stages of a run, each with how a failure in it is reported: the
# message, given the generation and the error's own message, and whether
# that generation is the one being made or the last one recorded (the
# first population's message names none). A stage is entered only through
# enter_stage(), so a failure is always reported by what the run was
# really doing.
run_stages <- list(
  initialization = list(says = "Drawing the first population failed: %s",
                        of = "none"),
  breeding = list(says = "Breeding generation %d failed: %s", of = "working"),
  fitness = list(says = "Fitness evaluation failed in generation %d: %s",
                 of = "working"),
  monitor = list(says = "`monitor` failed in generation %d: %s",
                 of = "recorded"),
  checkpoint = list(says = "Writing the checkpoint failed in generation %d: %s",
                    of = "recorded"),
  bookkeeping = list(says = "velmo() failed after generation %d: %s",
                     of = "recorded")
)

# `generation` is the generation that the stage works on, where it makes
# one; the other stages keep the one last set.
enter_stage <- function(run, stage, generation = NULL) {
  run$stage <- stage
  if (!is.null(generation)) run$working_on <- generation
  invisible(run)
}

# What a failure in the run's current stage says, and which generation it
# names.
stage_failure <- function(run, message) {
  stage <- run_stages[[run$stage]]
  if (stage$of == "recorded") {
    generation <- run$state$generation
  } else {
    generation <- run$working_on %||% 0L
  }
  text <- if (stage$of == "none") {
    sprintf(stage$says, message)
  } else {
    sprintf(stage$says, generation, message)
  }
  list(message = text, generation = generation)
}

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
          velmo_warn(sprintf("The last checkpoint could not be written: %s",
                             conditionMessage(e)))
        })
      }
    })
    # Sys.sleep() looks for a pending interrupt at once.
    Sys.sleep(0)
  }, interrupt = function(condition) NULL)
  if (is.null(result)) result <- suspendInterrupts(run_result(run, stopped, evaluator))
  result
}
