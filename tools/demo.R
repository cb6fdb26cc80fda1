library(Velmo)
data("all_expression", package = "Velmo")

set.seed(42)
population <- Velmo:::initialize_population_cpp(all_expression, 50L)
cat("Population of", nrow(population), "individuals x", ncol(population),
    "genes drawn from", ncol(all_expression), "samples\n")
print(population[1:5, 1:5])
