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
  # From the whole view (a monitor's) and from the bar's own, made when no
  # monitor needs more.
  for (maximise in c(FALSE, TRUE)) {
    for (whole in c(TRUE, FALSE)) {
      run <- list2env(list(settings = list(maximise = maximise),
                           state = list(generation = 3L, best_fitness = -5,
                                        evaluations = 40)))
      bar <- new.env()
      show_progress(bar, user_view(run, whole))
      label <- sprintf("maximise = %s, whole = %s", maximise, whole)
      expect_identical(bar$generation, 3L, label = label)
      expect_identical(bar$best_fitness, if (maximise) 5 else -5, label = label)
      expect_identical(bar$evaluations, 40, label = label)
    }
  }
})

# Replaces a function of the package until the calling frame ends, so that
# a whole run can be watched from inside.
local_replaced <- function(name, value, envir = parent.frame()) {
  original <- get(name, envir = asNamespace("Velmo"))
  utils::assignInNamespace(name, value, "Velmo")
  withr::defer(utils::assignInNamespace(name, original, "Velmo"), envir = envir)
}

test_that("with a budget the bar shows the evaluations spent, their share and the time left", {
  bar <- new.env()
  bar$generation <- 30L
  bar$generations <- Inf
  bar$first <- 0L
  bar$budget <- 20000
  bar$evaluations <- 5000
  bar$first_evaluations <- 0
  bar$started <- 10
  expect_identical(progress_share(bar), 0.25)
  # A quarter done in 4 seconds leaves 12.
  expect_equal(progress_eta(bar, now = 14), 12)
  line <- progress_line(30L, Inf, 1.5, width = 120, eta = "12s",
                        evaluations = 5000, budget = 20000, share = 0.25)
  expect_match(line, "^Generation 30 \\| 5000/20000 evaluations \\| best fitness 1\\.5000 ")
  expect_match(line, " 25% \\| ETA 12s$")
  # Of generations and budget, the one further on ends the run first.
  bar$generations <- 40L
  expect_identical(progress_share(bar), 0.75)
  # A resumed run measures its own part: the budget left when it started.
  bar$generations <- Inf
  bar$first_evaluations <- 4000
  expect_identical(progress_share(bar), 1000 / 16000)
  for (case in list(list(s = NA, text = "?"), list(s = 12.4, text = "12s"),
                    list(s = 185, text = "3m 5s"), list(s = 7800, text = "2h 10m"))) {
    expect_identical(format_eta(case$s), case$text)
  }
})

test_that("the time left on a budget holds across restarts, on an objective of known cost", {
  skip_on_cran()
  # 0.1 ms per individual scored, far above the run's own cost per
  # generation; a restart doubles the population, and with it the cost of a
  # generation.
  cost <- function(population) {
    Sys.sleep(nrow(population) * 1e-4)
    10 * ncol(population) + rowSums(population^2 - 10 * cos(2 * pi * population))
  }
  real_show <- show_progress
  seen <- list()
  local_replaced("show_progress", function(bar, view, done = NULL,
                                           envir = parent.frame()) {
    real_show(bar, view, done, envir)
    if (!is.null(done)) {
      seen[[length(seen) + 1L]] <<- c(now = proc.time()[["elapsed"]],
                                      share = progress_share(bar),
                                      eta = progress_eta(bar))
    }
  })
  withr::local_options(cli.progress_show_after = Inf)
  set.seed(3)
  fit <- velmo(fitness = cost, lower = rep(-5.12, 4), upper = rep(5.12, 4),
               generations = Inf, max_evaluations = 15000, restarts = TRUE,
               progress = TRUE)
  ended <- proc.time()[["elapsed"]]
  expect_gt(sum(fit$history$restart), 0)
  seen <- do.call(rbind, seen)
  # After the first restart, where counting generations went wrong.
  after <- seen[, "share"] >= 0.5 & seen[, "share"] <= 0.85
  expect_gt(sum(after), 5)
  left <- ended - seen[after, "now"]
  error <- abs(seen[after, "eta"] - left) / left
  expect_lt(max(error), 0.25)
})

test_that("the bar of an interrupted run says so", {
  expect_match(progress_done(5L, 10L, 2, elapsed = "1s", result = "interrupted"),
               "\\| interrupted after 1s$")
  expect_match(progress_done(10L, 10L, 2, elapsed = "1s"), "\\| done in 1s$")
  bar <- start_progress(10, 10, environment())
  finish_progress(bar, environment(), "interrupt")
  expect_identical(bar$result, "interrupted")
  bar <- start_progress(10, 10, environment())
  finish_progress(bar, environment(), "generations")
  expect_identical(bar$result, "done")
})

# The lines a run's bar would show at each update, as its format makes them
# (cli's own timer decides which it draws), and what ended the bar.
run_bar <- function(...) {
  real_show <- show_progress
  real_finish <- finish_progress
  lines <- character()
  ended <- NULL
  local_replaced("show_progress", function(bar, view, done = NULL,
                                           envir = parent.frame()) {
    real_show(bar, view, done, envir)
    if (!is.null(done)) lines <<- c(lines, bar$extra$line())
  })
  local_replaced("finish_progress", function(bar, envir, stopped = NULL) {
    real_finish(bar, envir, stopped)
    ended <<- bar$result
  })
  withr::local_options(cli.progress_show_after = Inf, cli.width = 200,
                       cli.unicode = FALSE)
  suppressWarnings(velmo(...))
  list(lines = lines, ended = ended)
}

test_that("a budgeted run's bar counts its evaluations, and an interrupted run's bar says so", {
  set.seed(1)
  bar <- run_bar(objective = function(p) sum(p^2), lower = rep(-1, 3),
                 upper = rep(1, 3), generations = Inf, max_evaluations = 3000,
                 progress = TRUE)
  expect_match(bar$lines,
               "^Generation [0-9]+ \\| [0-9]+/3000 evaluations \\| best fitness .* [0-9]+% \\| ETA [0-9?]")
  percent <- as.integer(sub(".* ([0-9]+)% .*", "\\1", bar$lines))
  expect_false(is.unsorted(percent))
  expect_gte(percent[length(percent)], 90L)
  expect_identical(bar$ended, "done")

  # An interrupt, as Ctrl-C raises it, while the monitor runs.
  interrupt_at_3 <- function(state) {
    if (state$generation == 3L) {
      signalCondition(structure(class = c("interrupt", "condition"),
                                list(message = "", call = NULL)))
    }
    TRUE
  }
  set.seed(1)
  bar <- run_bar(objective = function(p) sum(p^2), lower = rep(-1, 3),
                 upper = rep(1, 3), generations = 10, monitor = interrupt_at_3,
                 progress = TRUE)
  expect_identical(bar$ended, "interrupted")
  expect_length(bar$lines, 2L)
})
