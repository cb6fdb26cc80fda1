# Small helpers of base R's that R 4.2 does not have yet.

`%||%` <- function(x, y) if (is.null(x)) y else x
