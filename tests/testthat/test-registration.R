# R reaches the library only through its registered .Call routines.

test_that("the .Call table holds exactly the six routines, and nothing else is registered", {
  dll <- getLoadedDLLs()[["Velmo"]]
  table <- getDLLRegisteredRoutines(dll)
  calls <- table$.Call
  # The table of src/RcppExports.cpp, which lists them sorted by name.
  expect_identical(unname(vapply(calls, function(r) r$name, "")),
                   sort(vapply(routines, function(r) r$name, "", USE.NAMES = FALSE),
                        method = "radix"))
  expect_identical(unname(vapply(calls, function(r) r$numParameters, 0L)),
                   c(2L, 2L, 2L, 2L, 3L, 3L))
  expect_length(table$.C, 0)
  expect_length(table$.Fortran, 0)
  expect_length(table$.External, 0)
  expect_false(dll[["dynamicLookup"]])
})

test_that("each routine is reached by its name and by its native symbol", {
  namespace <- asNamespace("Velmo")
  for (r in routines) {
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
      "string" = function() call_routine(r$name, r$args),
      "string in Velmo" = function() call_routine(r$name, r$args, PACKAGE = "Velmo"),
      "native symbol" = function() call_routine(info, r$args),
      "symbol address" = function() call_routine(info$address, r$args),
      "registered symbol" = function() call_routine(registered_info, r$args),
      "registered address" = function() call_routine(registered_info$address, r$args),
      "namespace object" = function() call_routine(namespace_symbol, r$args)
    )
    for (way in names(ways)) {
      native <- with_seed_state(9, ways[[way]]())
      expect_identical(native, expected, label = paste(r$name, way))
    }
  }
})

test_that("a wrong number of arguments is refused before the routine runs", {
  for (r in routines) {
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
        expect_error(call_routine(routine, args), message, fixed = TRUE, label = label)
        # A routine that ran would have entered the random-number scope and
        # saved the generator's state into a fresh .Random.seed.
        expect_false(seed_saved_by(call_routine(routine, args)), label = label)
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
      call_routine(name, list(fixture_reference, 4L), PACKAGE = "Velmo"),
      sprintf('"%s" not available for .Call() for package "Velmo"', name),
      fixed = TRUE, label = name)
    expect_false(is.loaded(name, PACKAGE = "Velmo"), label = name)
    expect_error(getNativeSymbolInfo(name, PACKAGE = "Velmo"), label = name)
    expect_false(seed_saved_by(
      call_routine(name, list(fixture_reference, 4L), PACKAGE = "Velmo")
    ), label = name)
  }
})
