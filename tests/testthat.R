library(testthat)
library(Velmo)

test_check("Velmo")
