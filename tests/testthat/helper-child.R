# Tests that start R child processes (a real Ctrl-C, a killed process,
# another session reading a saved run). The memory checkers do not follow
# children, and CRAN's check machines should not be asked to run them;
# the project's own test command runs them.
skip_child_processes <- function() {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("VELMO_CHECKER")), "child processes are not checked")
  if (nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) &&
      !identical(Sys.getenv("NOT_CRAN"), "true")) {
    skip("On CRAN")
  }
  skip_if_not_installed("callr")
}

# Reads the child's output until a line matches `pattern` (or the child
# ends, or the time is up); returns the lines seen.
wait_for_line <- function(child, pattern, seconds = 60) {
  deadline <- Sys.time() + seconds
  seen <- character()
  while (!any(grepl(pattern, seen)) && child$is_alive() && Sys.time() < deadline) {
    child$poll_io(200)
    seen <- c(seen, child$read_output_lines())
  }
  seen
}
