# The digests that tie a run to its data and state, before and after they
# stopped writing files: the fingerprint of large reference data (12625
# genes x 4096 samples, doubles with gene names, and the same counts stored
# as integers) and the checksum of a run with a large population (2000 x
# 500), each as Velmo 0.3.1 took it (an unnamed double copy serialised to a
# file in tempdir() and summed with tools::md5sum()) and as it is now
# (streamed digests of the data as they are); and the doubles' digest by
# digest's faster hashes, which need a copy in memory. Times are the median of 5
# interleaved rounds; memory is the most R held beyond the data while the
# digest ran (gc()'s "max used" after a reset), in this one ordinary R
# process. Run from the package root:
#   Rscript bench/fingerprint.R
suppressPackageStartupMessages({
  library(bench)
  library(Velmo)
})
source(file.path("bench", "report.R"))
internal <- velmo_internal
digest_matrix <- internal("digest_matrix")
legacy_fingerprint <- internal("legacy_fingerprint")
legacy_digest <- internal("legacy_digest")
state_checksum <- internal("state_checksum")

set.seed(1)
genes <- 12625
samples <- 4096
counts <- matrix(as.double(rpois(genes * samples, 20)), genes, samples,
                 dimnames = list(sprintf("g%d", seq_len(genes)), NULL))
integer_counts <- counts
storage.mode(integer_counts) <- "integer"
population <- matrix(rnorm(2000 * 500), 2000)
run <- unclass(velmo(population[1:500, 1:8], 20, 2, progress = FALSE))
run$population <- population
unsealed <- run
unsealed$checksum <- NULL
sealed_now <- structure(run, class = "velmo")

exprs <- list(
  data_old = quote(legacy_fingerprint(counts)),
  data_now = quote(digest_matrix(counts)),
  integer_old = quote(legacy_fingerprint(integer_counts)),
  integer_now = quote(digest_matrix(integer_counts)),
  checksum_old = quote(legacy_digest(list(unsealed))),
  checksum_now = quote(state_checksum(sealed_now)),
  # Other ways to the doubles' digest: digest's faster hashes take a whole
  # value at once, so they need the serialisation, or the bare bytes, in
  # memory first.
  xxhash_serialised = quote(digest::digest(counts, algo = "xxhash64", serializeVersion = 2L)),
  xxhash_bytes = quote(digest::digest(writeBin(as.vector(counts), raw()), algo = "xxhash64",
                                      serialize = FALSE))
)
times <- median_time(time_rounds(exprs, rounds = 5))

# The most R held beyond what it held before, while `expr` ran.
peak_bytes <- function(expr) {
  before <- gc(reset = TRUE)
  eval(expr)
  after <- gc()
  (after["Vcells", "max used"] - before["Vcells", "used"]) * 8
}
peaks <- vapply(exprs, peak_bytes, double(1))

main <- 1:6
rows <- data.frame(
  what = rep(c("reference data 12625 x 4096, doubles",
               "reference data 12625 x 4096, integers",
               "run checksum, population 2000 x 500"), each = 2),
  how = rep(c("0.3.1: file in tempdir(), MD5", "now: streamed"), 3),
  seconds = format_number(times[main], 3),
  vs_0.3.1 = format_ratio(times[main] / rep(times[c(1, 3, 5)], each = 2), 3),
  extra_memory = format_bytes(pmax(peaks[main], 0))
)
print(rows, row.names = FALSE)
others <- c("data_now", "xxhash_serialised", "xxhash_bytes")
other_rows <- data.frame(
  how = c("SpookyHash, streamed as serialised (now)",
          "xxHash64 of the serialisation in memory",
          "xxHash64 of the bare bytes (writeBin() to a raw vector)"),
  seconds = format_number(times[others], 3),
  vs_now = format_ratio(times[others] / times[["data_now"]], 2),
  extra_memory = format_bytes(pmax(peaks[others], 0))
)
print(other_rows, row.names = FALSE)
write_section("fingerprint", c(
  "## Digests without files",
  "",
  paste("`Rscript bench/fingerprint.R`: the fingerprint of large reference",
        "data and the checksum of a run with a large population, as Velmo",
        "0.3.1 took them (an unnamed double copy serialised to a file in",
        "`tempdir()`, summed with `tools::md5sum()`) and as they are taken",
        "now (digests streamed as the value is serialised, nothing",
        "written; integer data are converted to doubles first, the copy",
        "`velmo()` makes of them anyway). Times are the median of 5",
        "interleaved rounds, `vs_0.3.1` the ratio to 0.3.1's time;",
        "`extra_memory` is the most R held beyond the data while the digest",
        "ran, in one ordinary R process."),
  "",
  markdown_table(rows),
  "",
  paste("The doubles' digest by other means digest offers, measured alike:",
        "its faster hashes take a whole value, so the serialisation or the",
        "bare bytes are first made in memory, a copy of the data."),
  "",
  markdown_table(other_rows),
  "",
  machine_line()
))
