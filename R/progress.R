# The progress bar of velmo(). It reads `generation`, `generations` and
# `best_fitness` from the run's own environment when it redraws, so an update
# costs no formatting unless the bar is actually drawn. cli draws no random
# numbers, so a run with a bar consumes the same draws as one without. The bar
# closes itself if the run fails or is interrupted.

start_progress <- function(total, envir) {
  if (!is.finite(total)) total <- NA
  cli::cli_progress_bar(
    name = "velmo",
    total = total,
    format = paste(
      "Generation {generation}/{generations}",
      "| best fitness {format_fitness(best_fitness)}",
      "{cli::pb_bar} {cli::pb_percent} | ETA {cli::pb_eta}"
    ),
    format_done = paste(
      "Generation {generation}/{generations}",
      "| best fitness {format_fitness(best_fitness)}",
      "| done in {cli::pb_elapsed}"
    ),
    clear = FALSE,
    .auto_close = TRUE,
    .envir = envir
  )
}

update_progress <- function(bar, generation, envir) {
  cli::cli_progress_update(id = bar, set = generation, .envir = envir)
}

clear_progress <- function(bar) {
  invisible(NULL)
}

finish_progress <- function(bar, envir) {
  cli::cli_progress_done(id = bar, .envir = envir, result = "done")
}

format_fitness <- function(x) {
  format(x, digits = 7, big.mark = ",")
}
