# Installs, from the configured repositories, whatever the package and its
# tests need that this R library lacks. Nothing is installed twice.
needed <- c("Rcpp", "testthat")
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing) > 0) {
  message("Installing: ", paste(missing, collapse = ", "))
  install.packages(missing)
}
still <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(still) > 0) stop("Could not install: ", paste(still, collapse = ", "))
