# What keeps a run's state whole around the generation loop: its end,
# which an interrupt must not cost.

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
