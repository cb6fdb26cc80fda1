#' Gene expression of acute lymphoblastic leukaemia patients
#'
#' The 500 most variable probes of the ALL expression set: RMA-normalised
#' log2 expression values measured with Affymetrix HG-U95Av2 arrays on
#' 128 adult patients with acute lymphoblastic leukaemia (Chiaretti et al.,
#' 2004). It is a genes x samples matrix, the shape that Velmo takes as
#' reference data.
#'
#' @format A numeric matrix with 500 rows (probes, named by their Affymetrix
#'   probe set identifiers) and 128 columns (patients, named by their sample
#'   identifiers).
#' @source The Bioconductor data package ALL (version 1.40.0, as packaged by
#'   Debian as r-bioc-all), licence Artistic-2.0. The subset keeps the probes
#'   with the largest variance across all 128 samples, in their original
#'   order; `data-raw/all_expression.R` in the package sources rebuilds it.
#' @references Chiaretti S, Li X, Gentleman R, Vitale A, Vignetti M, Mandelli
#'   F, Ritz J, Foa R (2004). Gene expression profile of adult T-cell acute
#'   lymphocytic leukemia identifies distinct subsets of patients with
#'   different response to therapy and survival. *Blood*, 103(7), 2771-2778.
#' @examples
#' dim(all_expression)
#' all_expression[1:3, 1:4]
"all_expression"
