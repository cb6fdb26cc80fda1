# Arguments cross into C++ through four conversions: matrix, vector, int and
# double. Every argument of every routine is exercised here with values that
# must be accepted (and how they arrive) and values that must be refused
# (with which message and class), always through the registered names.

# Every argument slot of the given kind: routine, position and label.
slots_of <- function(kind) {
  slots <- list()
  for (r in routines) {
    for (pos in which(r$kinds == kind)) {
      slots[[length(slots) + 1]] <- list(routine = r, pos = pos,
                                         label = sprintf("%s arg %d", r$name, pos))
    }
  }
  slots
}

to_double <- function(x) {
  storage.mode(x) <- "double"
  x
}

# Each accepted value is run through its slot and compared with the
# transcription given the value it must arrive as.
expect_arrives_as <- function(slot, value, arrives_as, warnings = character(0),
                              label = "") {
  label <- paste(slot$label, label)
  args <- slot$routine$args
  args[slot$pos] <- list(value)
  ref_args <- slot$routine$args
  ref_args[slot$pos] <- list(arrives_as)
  snapshot <- deep_copy(value)
  for (seed in c(1, 77)) {
    native <- with_seed_state(seed, collect_warnings(call_routine(slot$routine$name, args)))
    expected <- with_seed_state(seed, do.call(slot$routine$ref, ref_args))
    expect_identical(native$value$warnings, warnings, label = label)
    expect_identical(native$value$value, expected$value, label = label)
    expect_identical(native$seed, expected$seed, label = label)
  }
  expect_true(identical(value, snapshot, num.eq = FALSE),
              label = paste(label, "caller's object unchanged"))
}

# Each case: list(value, arrives_as, warnings = NULL) for every argument of
# that kind.
expect_scalar_cases <- function(kind, cases) {
  for (slot in slots_of(kind)) {
    for (case in cases) {
      warnings <- if (is.null(case$warnings)) character(0) else case$warnings
      expect_arrives_as(slot, case$value, case$arrives_as, warnings = warnings,
                        label = deparse(case$value))
    }
  }
}

not_compatible <- function(type, target) {
  sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
}

single_value <- function(extent) {
  sprintf("Expecting a single value: [extent=%d].", extent)
}

# Each refused value is run through its slot: the message, the class vector,
# an unmoved stream, and a generator state still saved back on the way out.
expect_refused <- function(slot, value, class, message, label = "") {
  label <- paste(slot$label, label)
  args <- slot$routine$args
  args[slot$pos] <- list(value)
  set.seed(123)
  before <- .Random.seed
  condition <- expect_native_error(call_routine(slot$routine$name, args),
                                   class, message)
  expect_identical(conditionMessage(condition), message, label = label)
  expect_identical(.Random.seed, before, label = paste(label, "stream moved"))
  expect_true(seed_saved_by(call_routine(slot$routine$name, args)),
              label = paste(label, "generator state saved"))
}

test_that("matrix arguments of the other convertible types arrive as doubles", {
  with_na <- function(x) {
    x[2] <- NA
    x
  }
  variants <- list(
    "double with dimnames" = function(m) {
      dimnames(m) <- list(paste0("r", seq_len(nrow(m))), paste0("c", seq_len(ncol(m))))
      m
    },
    "integer with NA" = function(m) with_na(structure(as.integer(m), dim = dim(m))),
    "logical with NA" = function(m) with_na(m > 3),
    "raw" = function(m) structure(as.raw(m), dim = dim(m)),
    "complex" = function(m) m + 0i
  )
  for (slot in slots_of("matrix")) {
    good <- slot$routine$args[[slot$pos]]
    for (name in names(variants)) {
      value <- variants[[name]](good)
      expect_arrives_as(slot, value, to_double(value), label = name)
    }
  }
})

test_that("a coerced matrix keeps its shape and attributes in a copy", {
  value <- matrix(c(1L, NA, 3L, 4L, 5L, 6L), 2, 3,
                  dimnames = list(c("a", "b"), NULL))
  set.seed(4)
  mutated <- call_routine("mutation", list(value, 0))
  expect_identical(mutated, to_double(value))
  expect_identical(typeof(value), "integer")
})

test_that("the fitness vector takes any convertible type, a matrix in storage order", {
  fitness <- fixture_fitness
  variants <- list(
    "integer" = as.integer(fitness),
    "compact integer sequence" = 5:1,
    "integer with NA" = c(4L, NA, 3L, 0L, 2L),
    "logical with NA" = c(TRUE, FALSE, NA, FALSE, TRUE),
    "raw" = as.raw(fitness),
    "complex" = fitness + 0i,
    "named" = stats::setNames(fitness, letters[1:5]),
    "longer than the population" = c(fitness, -1, -2)
  )
  slot <- slots_of("vector")[[1]]
  for (name in names(variants)) {
    value <- variants[[name]]
    expect_arrives_as(slot, value, as.double(value), label = name)
  }

  population <- matrix(as.double(1:8), 4, 2)
  fitness_matrix <- matrix(c(3, 1, 2, 0), 2, 2)
  parents <- call_routine("selection", list(population, fitness_matrix, 3L))
  expect_identical(parents, population[c(4, 2, 3), ])
})

test_that("int arguments are truncated or coerced from length-one values", {
  cases <- list(
    list(value = 2.9, arrives_as = 2L),
    list(value = 2.5, arrives_as = 2L),
    list(value = -0.9, arrives_as = 0L),
    list(value = 1e-300, arrives_as = 0L),
    list(value = TRUE, arrives_as = 1L),
    list(value = FALSE, arrives_as = 0L),
    list(value = as.raw(2), arrives_as = 2L),
    list(value = 2 + 0i, arrives_as = 2L),
    list(value = 1 + 3i, arrives_as = 1L,
         warnings = "imaginary parts discarded in coercion"),
    list(value = matrix(2L, 1, 1), arrives_as = 2L),
    list(value = c(n = 1L), arrives_as = 1L)
  )
  expect_scalar_cases("int", cases)
})

test_that("double arguments are coerced from length-one values", {
  cases <- list(
    list(value = 1L, arrives_as = 1),
    list(value = TRUE, arrives_as = 1),
    list(value = FALSE, arrives_as = 0),
    list(value = as.raw(1), arrives_as = 1),
    list(value = 1 + 0i, arrives_as = 1),
    list(value = 0.25 + 2i, arrives_as = 0.25,
         warnings = "imaginary parts discarded in coercion"),
    list(value = matrix(0.25, 1, 1), arrives_as = 0.25),
    list(value = c(rate = 0.5), arrives_as = 0.5),
    list(value = NA, arrives_as = NA_real_),
    list(value = NA_integer_, arrives_as = NA_real_)
  )
  expect_scalar_cases("double", cases)
})

test_that("every way to an integer NA arrives as NA_integer_", {
  # A dimension of NA_integer_ is R's "missing" dimension, told apart from a
  # negative one; with genes, NA's bit pattern is a negative length.
  with_genes <- matrix(as.double(1:6), 3, 2)
  no_genes <- matrix(numeric(0), 3, 0)
  cases <- list(
    list(value = NA_integer_),
    list(value = NA),
    list(value = NA_real_),
    list(value = NaN),
    list(value = 3e9, warnings = "NAs introduced by coercion to integer range"),
    list(value = -3e9, warnings = "NAs introduced by coercion to integer range")
  )
  for (case in cases) {
    warnings <- if (is.null(case$warnings)) character(0) else case$warnings
    for (parents in list(with_genes, no_genes)) {
      message <- if (ncol(parents) > 0) {
        "negative length vectors are not allowed"
      } else {
        "the dims contain missing values"
      }
      result <- collect_warnings(call_routine("crossover", list(parents, case$value)))
      expect_s3_class(result$value, "simpleError")
      expect_identical(conditionMessage(result$value), message,
                       label = deparse(case$value))
      expect_identical(result$warnings, warnings, label = deparse(case$value))
    }
  }
  # The contrast: a plain negative count is a negative dimension, not NA.
  expect_error(call_routine("crossover", list(no_genes, -1L)),
               "the dims contain negative values", fixed = TRUE)
})

test_that("matrix arguments refuse other types, then values that are no matrix", {
  cases <- list(
    list(value = matrix(c("a", "b"), 1), class = "Rcpp::not_compatible",
         message = not_compatible("character", "double")),
    list(value = data.frame(a = 1:2, b = 3:4), class = "Rcpp::not_compatible",
         message = not_compatible("list", "double")),
    list(value = NULL, class = "Rcpp::not_compatible",
         message = not_compatible("NULL", "double")),
    # Type is tested before shape: neither of these is a matrix either.
    list(value = matrix(list(1, 2, 3, 4), 2), class = "Rcpp::not_compatible",
         message = not_compatible("list", "double")),
    list(value = "abc", class = "Rcpp::not_compatible",
         message = not_compatible("character", "double")),
    list(value = function(x) x, class = "Rcpp::not_compatible",
         message = not_compatible("closure", "double")),
    list(value = quote(x), class = "Rcpp::not_compatible",
         message = not_compatible("symbol", "double")),
    list(value = 1:6, class = "Rcpp::not_a_matrix", message = "Not a matrix."),
    list(value = c(1.5, 2), class = "Rcpp::not_a_matrix", message = "Not a matrix."),
    list(value = numeric(0), class = "Rcpp::not_a_matrix", message = "Not a matrix."),
    list(value = TRUE, class = "Rcpp::not_a_matrix", message = "Not a matrix."),
    list(value = array(1, c(2, 2, 2)), class = "Rcpp::not_a_matrix",
         message = "Not a matrix."),
    list(value = array(1:3, 3), class = "Rcpp::not_a_matrix",
         message = "Not a matrix."),
    list(value = factor(c("a", "b")), class = "Rcpp::not_a_matrix",
         message = "Not a matrix.")
  )
  for (slot in slots_of("matrix")) {
    for (case in cases) {
      expect_refused(slot, case$value, case$class, case$message,
                     label = paste(deparse(case$value), collapse = ""))
    }
  }
})

test_that("the vector argument refuses types it cannot convert", {
  cases <- list(
    list(value = NULL, type = "NULL"),
    list(value = c("1", "2", "3", "4", "5"), type = "character"),
    list(value = as.list(fixture_fitness), type = "list"),
    list(value = data.frame(f = fixture_fitness), type = "list"),
    list(value = function(x) x, type = "closure")
  )
  for (slot in slots_of("vector")) {
    for (case in cases) {
      expect_refused(slot, case$value, "Rcpp::not_compatible",
                     not_compatible(case$type, "double"), label = case$type)
    }
  }
})

test_that("scalar arguments test the length first, then the type", {
  cases <- list(
    list(value = NULL, extent = 0L),
    list(value = integer(0), extent = 0L),
    list(value = character(0), extent = 0L),
    list(value = list(), extent = 0L),
    list(value = 1:2, extent = 2L),
    list(value = c(1.5, 2.5), extent = 2L),
    list(value = c(TRUE, FALSE), extent = 2L),
    list(value = c("a", "b"), extent = 2L),
    list(value = list(1, 2), extent = 2L),
    list(value = matrix(1L, 1, 2), extent = 2L),
    list(value = 1:3, extent = 3L),
    list(value = "2", type = "character"),
    list(value = list(2), type = "list"),
    list(value = quote(x), type = "symbol"),
    list(value = function(x) x, type = "closure")
  )
  for (kind in c("int", "double")) {
    target <- if (kind == "int") "integer" else "double"
    for (slot in slots_of(kind)) {
      for (case in cases) {
        message <- if (is.null(case$type)) {
          single_value(case$extent)
        } else {
          not_compatible(case$type, target)
        }
        expect_refused(slot, case$value, "Rcpp::not_compatible", message,
                       label = paste(deparse(case$value), collapse = ""))
      }
    }
  }
})

test_that("of two bad arguments the earlier one is reported", {
  good <- fixture_population
  cases <- list(
    list("_Velmo_crossover_cpp", list(matrix("a", 2, 2), NULL),
         "Rcpp::not_compatible", not_compatible("character", "double")),
    list("_Velmo_crossover_cpp", list(1:3, "a"),
         "Rcpp::not_a_matrix", "Not a matrix."),
    list("_Velmo_initialize_population_cpp", list(NULL, 1:2),
         "Rcpp::not_compatible", not_compatible("NULL", "double")),
    list("_Velmo_evaluate_fitness_cpp", list(data.frame(a = 1), "a"),
         "Rcpp::not_compatible", not_compatible("list", "double")),
    list("_Velmo_evaluate_fitness_cpp", list(1:3, NULL),
         "Rcpp::not_a_matrix", "Not a matrix."),
    list("_Velmo_selection_cpp", list(1:3, NULL, NULL),
         "Rcpp::not_a_matrix", "Not a matrix."),
    list("_Velmo_selection_cpp", list(good, "a", 1:2),
         "Rcpp::not_compatible", not_compatible("character", "double")),
    list("_Velmo_mutation_cpp", list(NULL, NULL),
         "Rcpp::not_compatible", not_compatible("NULL", "double")),
    list("_Velmo_mutation_cpp", list(c(1, 2), "a"),
         "Rcpp::not_a_matrix", "Not a matrix."),
    list("_Velmo_replacement_cpp", list(NULL, 1:3, NULL),
         "Rcpp::not_compatible", not_compatible("NULL", "double")),
    list("_Velmo_replacement_cpp", list(1:3, NULL, NULL),
         "Rcpp::not_a_matrix", "Not a matrix."),
    list("_Velmo_replacement_cpp", list(good, "a", c(1L, 2L)),
         "Rcpp::not_compatible", not_compatible("character", "double"))
  )
  for (case in cases) {
    expect_native_error(call_routine(case[[1]], case[[2]]), case[[3]], case[[4]])
  }
})

test_that("every routine saves the generator state back, drawing or not", {
  for (r in routines) {
    expect_true(seed_saved_by(call_routine(r$name, r$args)), label = r$name)
  }
})

test_that("errors are raised with base R's stop, not one in the session", {
  assign("stop", function(...) "not an error", envir = globalenv())
  on.exit(rm("stop", envir = globalenv()))
  expect_native_error(call_routine("crossover", list("a", 1L)),
                      "Rcpp::not_compatible", not_compatible("character", "double"))
  expect_native_error(call_routine("initialize_population", list(matrix(0, 2, 0), 1L)),
                      "std::invalid_argument")
})
