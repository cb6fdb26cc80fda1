# The main job: a whole genetic-algorithm run on the example data, its
# summary, and its convergence plot saved as a PNG.
#   Rscript tools/demo.R [PLOT.png]    (default: velmo-convergence.png)
library(Velmo)

args <- commandArgs(trailingOnly = TRUE)
plot_file <- if (length(args)) args[[1]] else "velmo-convergence.png"

# A run of a few seconds still shows its progress bar.
options(cli.progress_show_after = 0)

set.seed(42)
fit <- velmo(all_expression, generations = 1000, patience = 200,
             progress = TRUE)
cat("\n")
print(summary(fit))

# png() needs a bitmap back end: cairo where R was built with it, otherwise
# ghostscript through bitmap().
open_png <- function(file, width = 1000, height = 450, res = 96) {
  if (capabilities("png")) {
    grDevices::png(file, width = width, height = height, res = res)
  } else if (capabilities("cairo")) {
    grDevices::png(file, width = width, height = height, res = res,
                   type = "cairo")
  } else {
    grDevices::bitmap(file, type = "png16m", width = width / res,
                      height = height / res, res = res)
  }
}

# Left the fitness itself, right its distance above the exact optimum on a
# log axis, where the slow late gains show.
open_png(plot_file)
old <- graphics::par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))
plot(fit)
plot(fit, gap = TRUE, main = "Distance to the optimum")
graphics::par(old)
invisible(grDevices::dev.off())
cat("\nConvergence plot:", normalizePath(plot_file), "\n")
