# Tests that start other R processes: callr children (a real Ctrl-C, a
# killed process, another session reading a saved run) and parallel's worker
# processes. The memory checkers do not follow them, and CRAN's check
# machines should not be asked to run them; the project's own test command
# runs them. Called at the top of such a test, or of a file of them; workers
# need neither callr nor signals, so `callr = FALSE` keeps them on Windows.
skip_child_processes <- function(callr = TRUE) {
  if (callr) skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("VELMO_CHECKER")), "child processes are not checked")
  skip_if(on_cran_check(), "On CRAN")
  if (callr) skip_if_not_installed("callr")
}

# processx, under callr, takes SIGCHLD over from the parallel package and,
# unless told so when it loads, does not pass it on: a FORK worker that ends
# after a callr child has started is never reaped, and parallel, ending the
# session, waits for it in vain ("unable to terminate some child
# processes"). Set before any test starts a callr child, so before processx
# loads.
Sys.setenv(PROCESSX_NOTIFY_OLD_SIGCHLD = "true")

# Inside R CMD check without NOT_CRAN = "true", as on CRAN's machines.
# testthat's own skip_on_cran() also skips outside R CMD check, under
# tools/testthat.R, which must run everything.
on_cran_check <- function() {
  nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) && !identical(Sys.getenv("NOT_CRAN"), "true")
}

# Reads the child's output until a line matches `pattern` (or the child
# ends, or the time is up); returns the lines seen, after those `seen`
# before (which may hold the line already).
wait_for_line <- function(child, pattern, seconds = 60, seen = character()) {
  deadline <- Sys.time() + seconds
  while (!any(grepl(pattern, seen)) && child$is_alive() && Sys.time() < deadline) {
    child$poll_io(200)
    seen <- c(seen, child$read_output_lines())
  }
  seen
}
