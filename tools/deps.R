# Installs, from the configured repository, whatever this R library lacks
# for the package and the given purpose. Nothing is installed twice, and a
# package older than DESCRIPTION asks for counts as missing.
#
#   Rscript tools/deps.R run     # what the package needs to install and run
#   Rscript tools/deps.R check   # also Suggests, needed by the tests and by
#                                # R CMD check
#   Rscript tools/deps.R document  # what tools/document.sh needs: the
#                                # package's own, and roxygen2 at the
#                                # version DESCRIPTION names
#
# The repository is the one R is configured with (options("repos")); if none
# is set, the first entry of R's own mirror list is used.

args <- commandArgs(trailingOnly = TRUE)
purpose <- if (length(args)) args[[1]] else "check"
if (!purpose %in% c("run", "check", "document")) {
  stop("usage: Rscript tools/deps.R [run|check|document]")
}

desc <- read.dcf("DESCRIPTION")[1, ]
fields <- c("Depends", "Imports", "LinkingTo", if (purpose == "check") "Suggests")

# "Rcpp (>= 1.0.7), cli" -> data frame of package, operator, version.
parse_deps <- function(text) {
  if (is.na(text) || !nzchar(trimws(text))) return(NULL)
  items <- trimws(strsplit(gsub("\\s+", " ", text), ",")[[1]])
  items <- items[nzchar(items)]
  pkg <- sub("\\s*\\(.*$", "", items)
  has_version <- grepl("\\(", items)
  op <- ifelse(has_version, sub("^.*\\(\\s*([<>=!]+).*$", "\\1", items), "")
  version <- ifelse(has_version, sub("^.*\\(\\s*[<>=!]+\\s*([^) ]+).*$", "\\1", items), "")
  data.frame(package = pkg, op = op, version = version, stringsAsFactors = FALSE)
}

deps <- do.call(rbind, lapply(fields, function(f) parse_deps(desc[f])))
# The test suite runs through testthat whatever DESCRIPTION says.
if (purpose == "check" && !"testthat" %in% deps$package) {
  deps <- rbind(deps, data.frame(package = "testthat", op = "", version = ""))
}
# The man pages and NAMESPACE come from roxygen2; an older one would write
# them differently from the version that wrote them last.
if (purpose == "document") {
  roxygen <- desc["Config/roxygen2/version"]
  if (is.na(roxygen)) roxygen <- desc["RoxygenNote"]
  deps <- rbind(deps, data.frame(package = "roxygen2",
                                 op = if (is.na(roxygen)) "" else ">=",
                                 version = if (is.na(roxygen)) "" else roxygen))
}
deps <- deps[deps$package != "R", , drop = FALSE]
base <- rownames(installed.packages(priority = "base"))
deps <- deps[!deps$package %in% base, , drop = FALSE]

satisfied <- function(pkg, op, version) {
  installed <- tryCatch(utils::packageVersion(pkg, lib.loc = .libPaths()),
                        error = function(e) NULL)
  if (is.null(installed)) return(FALSE)
  if (!nzchar(op)) return(TRUE)
  do.call(op, list(installed, package_version(version)))
}
ok <- function() mapply(satisfied, deps$package, deps$op, deps$version)

missing <- unique(deps$package[!ok()])
if (length(missing) == 0) quit(save = "no", status = 0)

repos <- getOption("repos")
if (is.null(repos) || !length(repos) || any(repos == "@CRAN@")) {
  utils::chooseCRANmirror(graphics = FALSE, ind = 1)
}

# Installing needs a writable library; a user without write access to the
# site library gets R's per-user library, which R puts on the path itself.
lib <- .libPaths()[1]
if (file.access(lib, 2) != 0) {
  lib <- Sys.getenv("R_LIBS_USER")
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(lib, .libPaths()))
}

message("Installing into ", lib, ": ", paste(missing, collapse = ", "))
# As many packages side by side as there are cores to use: VELMO_JOBS (see
# tools/common.sh), else the cores this process may run on.
jobs <- suppressWarnings(as.integer(Sys.getenv("VELMO_JOBS")))
if (is.na(jobs) || jobs < 1L) {
  jobs <- length(tryCatch(parallel::mcaffinity(), error = function(e) NULL))
  if (jobs < 1L) jobs <- parallel::detectCores()
  if (is.na(jobs) || jobs < 1L) jobs <- 1L
}
utils::install.packages(missing, lib = lib, Ncpus = jobs)

still <- unique(deps$package[!ok()])
if (length(still) > 0) stop("Could not install: ", paste(still, collapse = ", "))
