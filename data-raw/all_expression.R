# Builds data/all_expression.rda: the most variable probes of the ALL acute
# lymphoblastic leukaemia expression set (Chiaretti et al. 2004), as shipped
# by the Bioconductor package ALL (Debian: r-bioc-all; licence Artistic-2.0).
#
# Run from the package root: Rscript data-raw/all_expression.R

library(Biobase)
data("ALL", package = "ALL")

expression <- exprs(ALL)
stopifnot(identical(dim(expression), c(12625L, 128L)))

n_probes <- 500L
spread <- apply(expression, 1, stats::var)
# Ties in variance are broken by probe order, so the subset is reproducible.
keep <- order(-spread, seq_along(spread))[seq_len(n_probes)]
keep <- sort(keep)

all_expression <- expression[keep, , drop = FALSE]
storage.mode(all_expression) <- "double"
dimnames(all_expression) <- list(rownames(expression)[keep], colnames(expression))

save(all_expression, file = "data/all_expression.rda", compress = "xz",
     version = 2)
message("wrote data/all_expression.rda: ", nrow(all_expression), " x ",
        ncol(all_expression), ", ", file.size("data/all_expression.rda"),
        " bytes")
