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

# A user's function that resets R's generator each time it is called (the
# common-random-numbers habit of calling set.seed() inside an objective)
# resets the search's own stream with it: every generation then draws the
# same numbers. Such a function leaves the generator in the same state after
# every call, whatever state the search left it in before, which a function
# that only draws never does. The states are compared, not changed, so the
# run's draws are those of a run without the check; it warns once.
guard_generator <- function(fitness, arg = "fitness") {
  force(fitness)
  force(arg)
  last <- NULL
  warned <- FALSE
  function(population) {
    if (warned) return(fitness(population))
    before <- current_seed()
    value <- fitness(population)
    after <- current_seed()
    if (!is.null(after) && !identical(after, before) && identical(after, last)) {
      warned <<- TRUE
      velmo_warn(paste0(
        "`", arg, "` sets R's random number generator to the same state ",
        "each time it is called (by set.seed(), say), and the search draws ",
        "from that generator too: its stream is reset at every generation. ",
        "Draw the function's own random numbers under ",
        "withr::with_seed(seed, ...), which restores the generator afterwards, ",
        "or from a generator of its own; see \"A noisy objective\" in ",
        "vignette(\"velmo\")."))
    }
    last <<- after
    value
  }
}
