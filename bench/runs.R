# What the runs made in fresh R processes share (bench/allocator.R,
# bench/target.R, bench/velmo.R). Such a run reaches its process as a
# function on its own, without this session's definitions, so it sources
# this file there (from the package root, as every script runs) into its
# own frame, before its clock starts:
#   source(file.path("bench", "runs.R"), local = TRUE)

# The reference data of a shape: the package's example data, or a
# genes x samples matrix of standard normals drawn under seed 99.
bench_reference <- function(shape) {
  if (identical(shape, "example")) return(Velmo::all_expression)
  set.seed(99)
  matrix(stats::rnorm(shape$genes * shape$samples), shape$genes, shape$samples)
}

# GA's parts for working as velmo() does on `reference`: `score_all` scores
# the whole population in one call of Velmo's routine after each generation
# (GA's postFitness; GA maximises, so it gets the negated error), and
# `normal_mutation` shifts every gene, with probability 0.2, by a normal
# step of velmo()'s first size for the built-in squared error, a tenth of
# the pooled unit.
ga_like_velmo <- function(reference) {
  step <- 0.1 * Velmo:::gene_units(reference, NULL, NULL, pooled = TRUE)[1]
  list(
    score_all = function(object) {
      object@fitness <- -Velmo:::evaluate_fitness_cpp(reference, object@population)
      object
    },
    normal_mutation = function(object, parent) {
      x <- as.vector(object@population[parent, ])
      hit <- stats::runif(length(x)) < 0.2
      x[hit] <- x[hit] + stats::rnorm(sum(hit), 0, step)
      x
    }
  )
}
