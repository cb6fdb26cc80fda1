# The state of R's generator around a run: read, restored, and kept
# whole between generations.

current_seed <- function() {
  get0(".Random.seed", envir = globalenv(), inherits = FALSE)
}

restore_seed <- function(seed) {
  if (is.null(seed)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  } else {
    assign(".Random.seed", seed, envir = globalenv())
  }
  settle_generator()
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
