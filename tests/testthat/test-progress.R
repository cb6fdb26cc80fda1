# What a terminal shows after `text` is written to it: "\r" returns to the
# start of the line, ESC[K erases to its end, other escape codes (cli hides
# and shows the cursor) change nothing visible.
terminal_screen <- function(text) {
  tokens <- regmatches(
    text, gregexpr("\033\\[[0-9;?]*[A-Za-z]|\r|\n|[^\r\n\033]+", text)
  )[[1]]
  lines <- ""
  row <- 1L
  column <- 0L
  for (token in tokens) {
    if (token == "\n") {
      row <- row + 1L
      if (row > length(lines)) lines[row] <- ""
      column <- 0L
    } else if (token == "\r") {
      column <- 0L
    } else if (token == "\033[K") {
      lines[row] <- substr(lines[row], 1L, column)
    } else if (!startsWith(token, "\033")) {
      line <- formatC(lines[row], width = -column)
      lines[row] <- paste0(substr(line, 1L, column), token,
                           substring(line, column + nchar(token) + 1L))
      column <- column + nchar(token)
    }
  }
  lines <- sub(" +$", "", lines)
  # Empty lines at the end, the cursor's among them, are no output.
  kept <- max(c(1L, which(nzchar(lines))))
  lines[seq_len(kept)]
}

# The calls velmo() makes, around a monitor that prints, on a console whose
# output lands in one file: every generation is scored, the bar cleared, the
# monitor called and the bar updated. `drawn_at` are the generations at which
# cli's timer has the bar drawn; at the others cli would not redraw it. The
# result holds the final screen and the screen right after each update.
progress_transcript <- function(generations, monitor, drawn_at = 1L,
                                last = generations, options = list()) {
  withr::local_options(c(list(cli.progress_show_after = 0, cli.width = 80,
                              cli.unicode = FALSE), options))
  path <- withr::local_tempfile()
  con <- file(path, open = "w")
  screen_now <- function() {
    flush(con)
    # readLines() would take each "\r" for a line end.
    text <- readChar(path, file.size(path), useBytes = TRUE)
    terminal_screen(if (length(text)) text else "")
  }
  updated <- list()
  run <- function() {
    # No redraw falls due during these few milliseconds but the ones forced
    # below, wherever cli's timer stood.
    cli::cli_tick_reset()
    generation <- 0L
    best_fitness <- 100
    bar <- start_progress(generations, generations, environment())
    repeat {
      best_fitness <- 100 / (generation + 1)
      clear_progress(bar)
      monitor(generation)
      if (generation > 0L) {
        run_now <- list(generation = generation, best_fitness = best_fitness)
        # Reset again just before each update: under a memory checker a
        # generation's monitor alone may outlast cli's redraw interval.
        cli::cli_tick_reset()
        show_progress(bar, run_now, generation, environment())
        if (generation %in% drawn_at) {
          cli::cli_progress_update(id = bar$id, set = generation, force = TRUE)
        }
        updated[[generation]] <<- screen_now()
      }
      if (generation >= last) break
      generation <- generation + 1L
    }
    finish_progress(bar, environment())
  }
  tryCatch(withr::with_output_sink(con, withr::with_message_sink(con, run())),
           finally = close(con))
  text <- readChar(path, file.size(path), useBytes = TRUE)
  list(screen = terminal_screen(text), updated = updated)
}

scrub_done <- function(lines) {
  sub("done in .*$", "done in <time>", lines)
}

chatty_monitor <- function(generation) {
  cat("monitor", generation, "\n")
  if (generation %% 2 == 1) message("note ", generation)
}

test_that("clear_progress() leaves the monitor's output on clean lines where the bar redraws", {
  consoles <- list(
    ansi = list(cli.dynamic = TRUE, cli.ansi = TRUE),
    spaces = list(cli.dynamic = TRUE, cli.ansi = FALSE)
  )
  for (console in names(consoles)) {
    run <- progress_transcript(3, chatty_monitor,
                               options = consoles[[console]])
    expect_identical(scrub_done(run$screen), c(
      "monitor 0", "monitor 1", "note 1", "monitor 2", "monitor 3", "note 3",
      "Generation 3/3 | best fitness 25.00000 | done in <time>"
    ), info = console)

    # Below the monitor's output the bar is back, as cli last drew it.
    after <- run$updated[[2]]
    expect_identical(after[1:4], c("monitor 0", "monitor 1", "note 1",
                                   "monitor 2"), info = console)
    expect_match(after[5],
                 "^Generation 1/3 \\| best fitness 50.000 =+ +33% \\| ETA ",
                 info = console)
    expect_length(after, 5L)
  }

  # A log file gets one line per redraw; nothing there needs erasing.
  logged <- progress_transcript(3, chatty_monitor,
                                options = list(cli.dynamic = FALSE))$screen
  expect_identical(scrub_done(logged[-4]), c(
    "monitor 0", "monitor 1", "note 1", "monitor 2", "monitor 3", "note 3",
    "Generation 3/3 | best fitness 25.00000 | done in <time>"
  ))
  expect_match(logged[4], "^Generation 1/3 \\| best fitness 50.000 =+ +33% ")
})

test_that("a bar not shown yet leaves the monitor's unfinished line alone", {
  dots <- function(generation) cat(".")
  run <- progress_transcript(
    4, dots, drawn_at = integer(),
    options = list(cli.dynamic = TRUE, cli.ansi = TRUE,
                   cli.progress_show_after = 3600)
  )
  expect_identical(run$screen, ".....")
})

test_that("a run without a known end shows its progress without percentage or time left", {
  run <- progress_transcript(Inf, chatty_monitor, last = 2,
                             options = list(cli.dynamic = TRUE))
  expect_identical(scrub_done(run$screen), c(
    "monitor 0", "monitor 1", "note 1", "monitor 2",
    "Generation 2 | best fitness 33.33333 | done in <time>"
  ))
  expect_match(progress_line(25L, Inf, 96599.1, elapsed = "3s"),
               "^Generation 25 \\| best fitness 96,599 \\| 3s elapsed$")
})

test_that("the progress line fits the console with its percentage and time left", {
  cases <- expand.grid(generations = c(10, 1000, 100000),
                       fitness = c(0.5, 96599.123, 179964.2, 1.23e8, 4e-7,
                                   0, NaN, Inf),
                       width = c(80, 72))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    generation <- case$generations %/% 3
    line <- progress_line(generation, case$generations, case$fitness,
                          width = case$width, eta = "59m")
    expect_lt(nchar(line), case$width)
    expect_match(line, sprintf(
      "^Generation %s/%s \\| best fitness \\S+ .* %d%% \\| ETA 59m$",
      format(generation, scientific = FALSE),
      format(case$generations, scientific = FALSE),
      as.integer(floor(100 * generation / case$generations))
    ))
  }
  # The fitness keeps five significant digits, the bar gives way first.
  expect_match(progress_line(500L, 1000, 96599.123, width = 80, eta = "2s"),
               "best fitness 96,599 =+ +50% ")
  expect_match(progress_line(500L, 1000, 1.23456789e8, width = 80, eta = "2s"),
               "best fitness 1\\.235e\\+08 ")
  expect_match(progress_line(500L, 1000, 96599.123, width = 50, eta = "2s"),
               "best fitness 96,599  50% \\| ETA 2s$")
})

test_that("the bar shows the best fitness in the user's own sign", {
  for (maximise in c(FALSE, TRUE)) {
    run <- list2env(list(settings = list(maximise = maximise),
                         state = list(generation = 3L, best_fitness = -5)))
    bar <- new.env()
    show_progress(bar, user_view(run))
    expect_identical(bar$generation, 3L)
    expect_identical(bar$best_fitness, if (maximise) 5 else -5)
  }
})
