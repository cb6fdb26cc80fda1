# The progress bar of velmo(). cli redraws it from a format that reads the
# generation, the total and the best fitness from the bar itself, where
# show_progress() records them, so an update costs no formatting unless the
# bar is drawn. cli draws no random numbers, so a run with a bar consumes
# the same draws as one without. The bar closes itself if the run fails or
# is interrupted.
#
# cli shows a bar only once a run has lasted `cli.progress_show_after`
# seconds (2 by default) and redraws it a few times a second at most.
#
# A bar is an environment: the id of cli's bar, what it shows, plus what
# clear_progress() needs to know, namely whether the bar is on screen and
# what it last showed. The format records both each time cli draws the bar.
# `envir` is the frame whose end closes the bar.

# With a budget of evaluations (`budget`, `evaluations` of it spent before
# this call, by the run resumed), the share done is that of the budget or of
# the generations, whichever is further on, and the time left comes from
# the rate of evaluations in this call: restarts, whose populations are
# larger, make generations unequal in cost, but not evaluations.
start_progress <- function(total, generations, envir, budget = Inf,
                           evaluations = 0) {
  bar <- new.env(parent = emptyenv())
  bar$generation <- 0L
  bar$generations <- generations
  bar$first <- generations - total
  bar$budget <- if (is.null(budget)) Inf else budget
  bar$evaluations <- bar$first_evaluations <- evaluations %||% 0
  bar$started <- proc.time()[["elapsed"]]
  bar$best_fitness <- NA_real_
  bar$on_screen <- FALSE
  bar$line <- NULL
  bar$console <- NULL
  bar$output <- NULL
  # The format reaches these through cli, so it finds them from any `envir`.
  extra <- list(
    line = function() {
      if (is.finite(bar$budget)) {
        progress_line(bar$generation, bar$generations, bar$best_fitness, bar,
                      eta = format_eta(progress_eta(bar)),
                      evaluations = bar$evaluations, budget = bar$budget,
                      share = progress_share(bar))
      } else {
        progress_line(bar$generation, bar$generations, bar$best_fitness, bar)
      }
    },
    done = function() {
      progress_done(bar$generation, bar$generations, bar$best_fitness, bar,
                    result = bar$result %||% "done",
                    evaluations = bar$evaluations, budget = bar$budget)
    }
  )
  bar$extra <- extra
  # Without a known total (generations = Inf) there is no percentage or time
  # left to show. The driver ends the bar once the last generation is
  # scored, so cli must not end it on reaching the total.
  bar$id <- cli::cli_progress_bar(
    name = "velmo",
    total = if (is.finite(total)) total else NA,
    format = "{cli::pb_extra$line()}",
    format_done = "{cli::pb_extra$done()}",
    extra = extra,
    clear = FALSE,
    auto_terminate = FALSE,
    .auto_close = TRUE,
    .envir = envir
  )
  bar
}

# `done` generations of the bar's total.
update_progress <- function(bar, done, envir) {
  cli::cli_progress_update(id = bar$id, set = done, .envir = envir)
  # A bar that clear_progress() took off the screen, and that cli did not
  # redraw just now, comes back as it last was: cli redraws a few times a
  # second only (a redraw costs milliseconds), so waiting for it would keep
  # the bar hidden whenever a monitor runs every generation.
  if (!bar$on_screen && !is.null(bar$console)) {
    draw_line(bar, bar$line)
    bar$on_screen <- TRUE
  }
  invisible(bar)
}

# The run's latest generation on the bar, from the run as the user sees it
# (user_view()); without `done`, only recorded for the next redraw (a
# resumed run starts at its last generation).
show_progress <- function(bar, view, done = NULL, envir = parent.frame()) {
  if (is.null(bar)) return(invisible())
  bar$generation <- view$generation
  bar$best_fitness <- view$best_fitness
  if (!is.null(view$evaluations)) bar$evaluations <- view$evaluations
  if (!is.null(done)) update_progress(bar, done, envir)
  invisible(bar)
}

# `stopped` is the rule that ended the run: an interrupted run says so.
finish_progress <- function(bar, envir, stopped = NULL) {
  bar$result <- if (identical(stopped, "interrupt")) "interrupted" else "done"
  cli::cli_progress_done(id = bar$id, .envir = envir, result = "done")
}

# The share of the run done in this call: of its generations or of its
# budget of evaluations, whichever is further on, as either ends the run.
progress_share <- function(bar) {
  shares <- c(
    if (is.finite(bar$generations) && bar$generations > bar$first) {
      (bar$generation - bar$first) / (bar$generations - bar$first)
    },
    if (is.finite(bar$budget) && bar$budget > bar$first_evaluations) {
      (bar$evaluations - bar$first_evaluations) /
        (bar$budget - bar$first_evaluations)
    }
  )
  if (!length(shares)) return(NA_real_)
  min(max(shares, 0), 1)
}

# Seconds left at the pace of this call so far: NA until something is done.
progress_eta <- function(bar, now = proc.time()[["elapsed"]]) {
  share <- progress_share(bar)
  if (is.na(share) || share <= 0) return(NA_real_)
  (now - bar$started) * (1 - share) / share
}

# As cli writes its own time left: "12s", "3m 5s", "2h 10m".
format_eta <- function(seconds) {
  if (is.na(seconds)) return("?")
  seconds <- round(seconds)
  if (seconds < 60) return(sprintf("%ds", as.integer(seconds)))
  if (seconds < 3600) {
    return(sprintf("%dm %ds", as.integer(seconds %/% 60), as.integer(seconds %% 60)))
  }
  sprintf("%dh %dm", as.integer(seconds %/% 3600), as.integer(seconds %% 3600 %/% 60))
}

# Takes the bar off its line so that whatever the monitor prints, with cat()
# or message(), starts on a clean line; the next update draws the bar again
# below that output. cli leaves the cursor at the start of the bar's line, so
# erasing that line is all it takes. A console that cannot redraw a line
# gets one line per redraw and needs no clearing, and a bar not shown yet
# leaves the line alone, which may hold the monitor's own unfinished output.
clear_progress <- function(bar) {
  if (is.null(bar) || !bar$on_screen) return(invisible(FALSE))
  # Where and how cli draws stays the same for a run; working it out costs
  # more than the drawing.
  if (is.null(bar$console)) {
    bar$output <- cli::cli_output_connection()
    bar$console <- console_kind(bar$output)
  }
  if (bar$console == "static") return(invisible(FALSE))
  draw_line(bar, "")
  bar$on_screen <- FALSE
  invisible(TRUE)
}

# How cli draws on this console: overwriting with ANSI erase-line codes,
# overwriting with spaces (RStudio and other consoles without ANSI codes),
# or one line after another (a log file).
console_kind <- function(output) {
  if (cli::is_ansi_tty(output)) {
    "ansi"
  } else if (cli::is_dynamic_tty(output)) {
    "dynamic"
  } else {
    "static"
  }
}

# Writes `text` over the bar's line and leaves the cursor at its start, as
# cli does.
draw_line <- function(bar, text) {
  if (bar$console == "ansi") {
    cat("\r", text, "\033[K\r", sep = "", file = bar$output)
  } else {
    padding <- strrep(" ", max(nchar(bar$line) - nchar(text), 0L))
    cat("\r", text, padding, "\r", sep = "", file = bar$output)
  }
}

# One line shorter than `width` characters, as cli cuts longer ones: the bar
# itself shrinks to make room for the numbers.
progress_line <- function(generation, generations, best_fitness, bar = NULL,
                          width = cli::console_width(), eta = cli::pb_eta,
                          elapsed = cli::pb_elapsed, evaluations = NA,
                          budget = Inf, share = generation / generations) {
  fitness <- progress_fitness(best_fitness)
  line <- if (is.finite(generations) || is.finite(budget)) {
    of <- if (is.finite(generations)) paste0("/", format_count(generations)) else ""
    spent <- if (is.finite(budget)) {
      sprintf(" | %s/%s evaluations", format_count(evaluations),
              format_count(budget))
    } else {
      ""
    }
    head <- sprintf("Generation %s%s%s | best fitness %s",
                    format_count(generation), of, spent, fitness)
    if (is.na(share)) share <- 0
    percent <- floor(100 * share)
    tail <- sprintf("%3d%% | ETA %s", as.integer(percent), trimws(eta))
    # One column spare: a terminal may wrap a line that fills it exactly.
    room <- min(30L, width - 1L - nchar(head) - nchar(tail) - 2L)
    paste(c(head, progress_bar(share, room), tail), collapse = " ")
  } else {
    sprintf("Generation %s | best fitness %s | %s elapsed",
            format_count(generation), fitness, elapsed)
  }
  if (!is.null(bar)) {
    bar$on_screen <- TRUE
    bar$line <- line
  }
  line
}

progress_done <- function(generation, generations, best_fitness, bar = NULL,
                          elapsed = cli::pb_elapsed, result = "done",
                          evaluations = NA, budget = Inf) {
  if (!is.null(bar)) bar$on_screen <- FALSE
  of <- if (is.finite(generations)) paste0("/", format_count(generations))
  spent <- if (is.finite(budget)) {
    sprintf(" | %s/%s evaluations", format_count(evaluations), format_count(budget))
  }
  ended <- if (identical(result, "interrupted")) "interrupted after" else "done in"
  sprintf("Generation %s%s%s | best fitness %s | %s %s",
          format_count(generation), if (is.null(of)) "" else of,
          if (is.null(spent)) "" else spent,
          format_fitness(best_fitness), ended, elapsed)
}

# Below 5 characters a bar says nothing, so there is none.
progress_bar <- function(done, width) {
  if (width < 5L) return(NULL)
  done <- min(max(done, 0), 1)
  full <- round(width * done)
  mark <- if (cli::is_utf8_output()) "\u25a0" else "="
  paste0(strrep(mark, full), strrep(" ", width - full))
}

# The line has room for five significant digits, which still tell one
# generation's best from the next while a run converges.
progress_fitness <- function(x) {
  if (!is.finite(x)) return(format(x))
  if (x != 0 && (abs(x) >= 1e6 || abs(x) < 1e-3)) {
    return(formatC(x, format = "e", digits = 3))
  }
  format_significant(x, 5L)
}
