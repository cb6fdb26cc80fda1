# Tests that start child R processes run only outside CRAN's check and the
# memory checkers (which would not trace the children), with callr. CRAN
# runs the tests inside R CMD check without NOT_CRAN; the project's own test
# command runs them outside it.
skip_unless_child_processes <- function() {
  if (nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) && !identical(Sys.getenv("NOT_CRAN"), "true")) {
    skip("On CRAN")
  }
  skip_if(nzchar(Sys.getenv("VELMO_CHECKER")), "child processes are not checked")
  skip_if_not_installed("callr")
  skip_if_not_installed("processx")
}
