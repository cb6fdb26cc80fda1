# Keeps the output pasted into README.md true: reruns each R block that is
# marked to run and writes the output of every expression beneath it, as
# "#> " lines, replacing the output that was there. Blocks run in order in
# one session, so a later block sees what an earlier one made. Run it after
# installing the package, from the top of the checkout:
#
#   Rscript tools/readme.R [README.md]
#
# A block is marked by this line right above its opening fence:
#
#   <!-- tools/readme.R runs the next block -->
#
# Unmarked blocks (clusters, shell commands) are left as they are. Timings
# in the output change from run to run; everything else is reproduced by
# set.seed(). The figure the README shows, man/figures/velmo-convergence.png,
# is redrawn too, by the main job's script tools/demo.R.

marker <- "<!-- tools/readme.R runs the next block -->"
args <- commandArgs(trailingOnly = TRUE)
readme <- if (length(args)) args[[1]] else "README.md"

# Plots go nowhere (and leave no Rplots.pdf behind); the width is that of a
# default console.
grDevices::pdf(NULL)
options(width = 80)

# Output of one expression, each line as "#> ", messages and warnings
# after what it printed.
run_expression <- function(expression, envir) {
  notes <- character()
  printed <- utils::capture.output(withCallingHandlers(
    {
      result <- withVisible(eval(expression, envir))
      if (result$visible) print(result$value)
    },
    message = function(m) {
      notes <<- c(notes, sub("\n$", "", conditionMessage(m)))
      invokeRestart("muffleMessage")
    },
    warning = function(w) {
      notes <<- c(notes, paste("Warning:", conditionMessage(w)))
      invokeRestart("muffleWarning")
    }
  ))
  shown <- c(printed, unlist(strsplit(notes, "\n", fixed = TRUE)))
  if (!length(shown)) return(character())
  sub(" +$", "", paste("#>", shown))
}

# Source lines are gathered until they make whole expressions, so an
# expression over several lines keeps its output beneath its last line.
run_block <- function(code, envir) {
  shown <- character()
  pending <- character()
  for (line in code) {
    pending <- c(pending, line)
    expressions <- tryCatch(parse(text = pending, keep.source = FALSE),
                            error = function(e) NULL)
    if (is.null(expressions)) next
    shown <- c(shown, pending)
    for (expression in expressions) {
      shown <- c(shown, run_expression(expression, envir))
    }
    pending <- character()
  }
  if (length(pending)) {
    stop("This code in ", readme, " does not parse:\n",
         paste(pending, collapse = "\n"), call. = FALSE)
  }
  shown
}

lines <- readLines(readme, encoding = "UTF-8")
envir <- new.env(parent = globalenv())
out <- character()
i <- 1L
while (i <= length(lines)) {
  out <- c(out, lines[i])
  if (identical(lines[i], marker)) {
    if (!identical(lines[i + 1L], "```r")) {
      stop("Line ", i + 1L, " of ", readme, " should open an R block (```r).",
           call. = FALSE)
    }
    end <- i + 1L + match("```", lines[-seq_len(i + 1L)])
    if (is.na(end)) stop("The R block at line ", i + 1L, " is not closed.")
    code <- lines[seq(i + 2L, length.out = end - i - 2L)]
    code <- code[!startsWith(code, "#>")]
    out <- c(out, lines[i + 1L], run_block(code, envir), "```")
    i <- end
  }
  i <- i + 1L
}
writeLines(enc2utf8(out), readme, useBytes = TRUE)
message("Rewrote the output in ", readme, ".")

figure <- file.path("man", "figures", "velmo-convergence.png")
status <- system2(file.path(R.home("bin"), "Rscript"),
                  c("tools/demo.R", figure), stdout = FALSE, stderr = FALSE)
if (status != 0) stop("tools/demo.R could not draw ", figure, call. = FALSE)
message("Redrew ", figure, ".")
