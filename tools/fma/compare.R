# Fused (std::fma) against rounded sums on the fixtures of the exactness
# tests: they must differ, or those tests could not catch fusion, and the
# installed build's sums must be the rounded ones.
#   R_LIBS=LIB Rscript tools/fma/compare.R WORKDIR
# Run from the package root; exits 1 if anything does not hold.
work <- commandArgs(trailingOnly = TRUE)[1]
stopifnot(startsWith(find.package("Velmo"), work))
invisible(loadNamespace("Velmo"))
Rcpp::sourceCpp(file.path("tools", "fma", "fused_fitness.cpp"),
                cacheDir = file.path(work, "sourceCpp"))
source(file.path("tests", "testthat", "helper-transcriptions.R"))
source(file.path("tests", "testthat", "helper-exactness.R"))
ok <- TRUE
for (case in fma_sensitive_cases()) {
  fused <- fused_fitness(case$reference, case$population)
  rounded <- ref_evaluate_fitness(case$reference, case$population)
  native <- .Call("_Velmo_evaluate_fitness_cpp", case$reference, case$population,
                  PACKAGE = "Velmo")
  differ <- sum(fused != rounded)
  cat(sprintf("  %d x %d reference, %d individuals: %d fused sums differ; native %s the rounded sums\n",
              nrow(case$reference), ncol(case$reference), nrow(case$population), differ,
              if (identical(native, rounded)) "equals" else "DIFFERS FROM"))
  if (!is.null(case$fused)) ok <- ok && identical(fused, case$fused)
  ok <- ok && differ > 0 && identical(native, rounded)
}
quit(save = "no", status = if (ok) 0 else 1)
