# R reaches the library only through its registered .Call routines.

reg_reference <- matrix(c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8), 3, 4)
reg_population <- matrix(c(2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4), 5, 3)
reg_offspring <- matrix(c(6, 0, 2, 2, 1, 4), 2, 3)

# In the order of the table, with good arguments and the transcription.
registered <- list(
  list(name = "_Velmo_crossover_cpp", args = list(reg_population, 3L),
       ref = function(...) ref_crossover(...)),
  list(name = "_Velmo_evaluate_fitness_cpp",
       args = list(reg_reference, reg_population),
       ref = function(...) ref_evaluate_fitness(...)),
  list(name = "_Velmo_initialize_population_cpp", args = list(reg_reference, 4L),
       ref = function(...) ref_initialize_population(...)),
  list(name = "_Velmo_mutation_cpp", args = list(reg_population, 0.5),
       ref = function(...) ref_mutation(...)),
  list(name = "_Velmo_replacement_cpp",
       args = list(reg_population, reg_offspring, 2L),
       ref = function(...) ref_replacement(...)),
  list(name = "_Velmo_selection_cpp",
       args = list(reg_population, c(4, 1, 3, 0, 2), 2L),
       ref = function(...) ref_selection(...))
)

dot_call <- function(routine, args, ...) do.call(.Call, c(list(routine), args, list(...)))

test_that("the .Call table holds exactly the six routines, and nothing else is registered", {
  dll <- getLoadedDLLs()[["Velmo"]]
  routines <- getDLLRegisteredRoutines(dll)
  calls <- routines$.Call
  expect_identical(unname(vapply(calls, function(r) r$name, "")),
                   vapply(registered, function(r) r$name, ""))
  expect_identical(unname(vapply(calls, function(r) r$numParameters, 0L)),
                   c(2L, 2L, 2L, 2L, 3L, 3L))
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  expect_false(dll[["dynamicLookup"]])
})

test_that("each routine is reached by its name and by its native symbol", {
  namespace <- asNamespace("Velmo")
  for (r in registered) {
    info <- getNativeSymbolInfo(r$name, PACKAGE = "Velmo")
    registered_info <- getNativeSymbolInfo(r$name, PACKAGE = "Velmo",
                                           withRegistrationInfo = TRUE)
    expect_identical(registered_info$numParameters, length(r$args), label = r$name)
    expect_true(is.loaded(r$name, PACKAGE = "Velmo", type = "Call"), label = r$name)
    # The object that the package's own R code uses.
    namespace_symbol <- get(r$name, envir = namespace)
    expect_s3_class(namespace_symbol, "NativeSymbolInfo")

    expected <- with_seed_state(9, do.call(r$ref, r$args))
    ways <- list(
      "string" = function() dot_call(r$name, r$args),
      "string in Velmo" = function() dot_call(r$name, r$args, PACKAGE = "Velmo"),
      "native symbol" = function() dot_call(info, r$args),
      "symbol address" = function() dot_call(info$address, r$args),
      "registered symbol" = function() dot_call(registered_info, r$args),
      "registered address" = function() dot_call(registered_info$address, r$args),
      "namespace object" = function() dot_call(namespace_symbol, r$args)
    )
    for (way in names(ways)) {
      native <- with_seed_state(9, ways[[way]]())
      expect_identical(native, expected, label = paste(r$name, way))
    }
  }
})

test_that("a wrong number of arguments is refused before the routine runs", {
  for (r in registered) {
    n <- length(r$args)
    # Only a symbol that carries its registration knows the count: a plain
    # getNativeSymbolInfo() result is called with whatever it is given.
    info <- getNativeSymbolInfo(r$name, PACKAGE = "Velmo",
                                withRegistrationInfo = TRUE)
    namespace_symbol <- get(r$name, envir = asNamespace("Velmo"))
    for (count in c(0L, n - 1L, n + 1L)) {
      args <- rep(r$args, length.out = count)
      message <- sprintf("Incorrect number of arguments (%d), expecting %d for '%s'",
                         count, n, r$name)
      label <- sprintf("%s with %d arguments", r$name, count)
      for (routine in list(r$name, info, info$address, namespace_symbol)) {
        expect_error(dot_call(routine, args), message, fixed = TRUE, label = label)
        # A routine that ran would have entered the random-number scope and
        # saved the generator's state into a fresh .Random.seed.
        expect_false(seed_saved_by(dot_call(routine, args)), label = label)
      }
    }
  }
})

test_that("no other symbol of the library resolves", {
  # Operators and the registration routine are exported C or C++ symbols,
  # but with dynamic lookup off only the registered names can be called.
  names <- c(
    "initialize_population_cpp",
    "crossover_cpp",
    "_Z25initialize_population_cppRKN4Rcpp6MatrixILi14ENS_15PreserveStorageEEEi",
    "_Z13crossover_cppRKN4Rcpp6MatrixILi14ENS_15PreserveStorageEEEi",
    "R_init_Velmo",
    "_Velmo_initialize_population",
    "_velmo_crossover_cpp",
    "Velmo_crossover_cpp"
  )
  for (name in names) {
    expect_error(
      .Call(name, reg_reference, 4L, PACKAGE = "Velmo"),
      sprintf('"%s" not available for .Call() for package "Velmo"', name),
      fixed = TRUE, label = name)
    expect_false(is.loaded(name, PACKAGE = "Velmo"), label = name)
    expect_error(getNativeSymbolInfo(name, PACKAGE = "Velmo"), label = name)
    expect_false(seed_saved_by(.Call(name, reg_reference, 4L, PACKAGE = "Velmo")),
                 label = name)
  }
})
