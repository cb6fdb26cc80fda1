# Random R values thrown at the six registered routines by name. Every call
# must return a value or raise a clean R error; it may warn only where R's
# own coercion of an argument warns; it must leave every argument as it was
# and the generator in a valid state, and an error must come before any
# draw. Under tools/valgrind.sh and tools/sanitizers.sh this file is what
# finds a read or write outside storage, so many values are longer than 16
# doubles: R gives those their own malloc block.

# The kind of value each argument of the routines gets, by its name.
fuzz_slots <- c(reference_data = "reference", population = "population",
                fitness = "fitness", parents = "parents", offspring = "offspring",
                mutation_rate = "rate", population_size = "count",
                num_parents = "count", num_offspring = "count", num_replaced = "count")

# A quiet NaN with a payload of its own, so bit-for-bit copies can be seen.
payload_nan <- readBin(as.raw(c(0x7f, 0xf8, 0, 0, 0, 0, 0, 0x2a)), "double",
                       endian = "big")
special_doubles <- c(NA, NaN, payload_nan, Inf, -Inf, -0, 0, 1e308, -1e308,
                     5e-324, .Machine$double.xmax, 1e154)

pick <- function(x) x[[sample.int(length(x), 1)]]
chance <- function(p) runif(1) < p

fuzz_doubles <- function(n) {
  x <- rnorm(n) * 10
  odd <- runif(n) < 0.15
  x[odd] <- sample(special_doubles, sum(odd), replace = TRUE)
  x
}

fuzz_atomic <- function(type, n) {
  switch(type,
    double = fuzz_doubles(n),
    integer = sample(c(-3L, -1L, 0L, 1L, 2L, 7L, NA, .Machine$integer.max,
                       -.Machine$integer.max), n, replace = TRUE),
    logical = sample(c(TRUE, FALSE, NA), n, replace = TRUE),
    complex = complex(real = fuzz_doubles(n),
                      imaginary = sample(c(0, 0, 0, 1, NA), n, replace = TRUE)),
    raw = as.raw(sample.int(256, n, replace = TRUE) - 1L),
    character = sample(c("1", "a", NA, ""), n, replace = TRUE)
  )
}

atomic_types <- c("double", "integer", "logical", "complex", "raw", "character")

# Mostly doubles; the other types test the conversions on the way in.
fuzz_matrix <- function(nrow, ncol) {
  type <- if (chance(0.75)) "double" else pick(atomic_types)
  m <- fuzz_atomic(type, nrow * ncol)
  dim(m) <- c(nrow, ncol)
  if (chance(0.15)) {
    dimnames(m) <- list(if (nrow) paste0("r", seq_len(nrow)),
                        if (ncol) paste0("c", seq_len(ncol)))
  }
  if (chance(0.1)) class(m) <- "fuzzed"
  if (chance(0.05)) attr(m, "extra") <- list(1, "a")
  if (chance(0.05) && length(m)) names(m) <- paste0("n", seq_along(m))
  if (chance(0.03)) m <- asS4(m)
  m
}

# Shapes that are large in one direction but cheap in memory and time.
big_shapes <- list(c(1e5, 0), c(0, 1e5), c(5e4, 2), c(2, 5e4), c(1, 2e4))

# An external pointer, the address of one of the routines themselves.
native_address <- getNativeSymbolInfo("_Velmo_crossover_cpp", "Velmo")$address

# A closure whose environment is global, so its byte image stays small.
identity_closure <- eval(quote(function(x) x), globalenv())

fuzz_junk <- function() {
  switch(sample.int(14, 1),
    NULL,
    fuzz_atomic(pick(atomic_types), pick(c(0, 1, 3, 20))),
    fuzz_matrix(pick(c(0, 1, 3, 17)), pick(c(0, 1, 3, 17))),
    {
      shape <- pick(big_shapes)
      fuzz_matrix(shape[1], shape[2])
    },
    array(fuzz_doubles(24), c(2, 3, 4)),
    array(fuzz_doubles(3), 3),
    matrix(list(1, "a", NULL, 2), 2, 2),
    list(1, 2),
    data.frame(a = 1:2 + 0, b = c(3, 4)),
    factor(c("a", "b", "a")),
    pick(list(identity_closure, sum, quote(x), quote(f(1)), expression(1))),
    new.env(),
    pick(list(pairlist(a = 1), native_address, as.name("y"))),
    pick(list(.Machine$integer.max, -.Machine$integer.max, 2^31, -2^31, 1e10,
              NA_integer_, NaN))
  )
}

fuzz_counts <- list(0L, 1L, 2L, 3L, 7L, 20L, 1e5L, -1L, -7L, NA_integer_,
                    -.Machine$integer.max, 2.9, -0.5, NaN, NA_real_, Inf, -Inf,
                    1e10, TRUE, FALSE, NA, 3 + 0i, 2 + 1i, as.raw(3), "3",
                    c(1L, 2L), integer(0), NULL)
fuzz_rates <- list(0, 0.5, 1, 2, -1, NaN, NA_real_, payload_nan, Inf, -Inf,
                   1e-300, TRUE, 1L, NA_integer_, 0.5 + 0i, 0.5 + 1i,
                   as.raw(1), "0.5", c(0.1, 0.2), numeric(0), NULL)

# A value for one argument slot: usually of the kind the slot expects, in a
# shape that fits the others or breaks the contract, sometimes anything.
fuzz_argument <- function(slot, genes, samples, size) {
  if (chance(0.2)) return(fuzz_junk())
  off_by <- function(n) max(0, n + pick(c(0, 0, 0, -1, 1, -n, 3)))
  switch(slot,
    reference = fuzz_matrix(off_by(genes), off_by(samples)),
    population = fuzz_matrix(off_by(size), off_by(genes)),
    parents = fuzz_matrix(off_by(size), genes),
    offspring = fuzz_matrix(off_by(size), off_by(genes)),
    fitness = {
      f <- fuzz_atomic(if (chance(0.8)) "double" else pick(atomic_types), off_by(size))
      if (chance(0.1) && length(f)) dim(f) <- c(1, length(f))
      f
    },
    count = pick(fuzz_counts),
    rate = pick(fuzz_rates)
  )
}

shape_of_value <- function(x) {
  d <- if (is.atomic(x)) dim(x) else NULL
  if (length(d) == 2) d else c(0, 0)
}

count_of_value <- function(x) {
  if (length(x) != 1 || !(is.numeric(x) || is.logical(x) || is.complex(x) || is.raw(x))) {
    return(0)
  }
  v <- suppressWarnings(as.integer(if (is.complex(x)) Re(x) else x))
  if (is.na(v) || v < 0) 0 else v
}

# An upper bound on the elements a call would touch, to keep calls cheap.
fuzz_cost <- function(op, args) {
  if (length(args) < 2) return(0)
  d1 <- shape_of_value(args[[1]])
  d2 <- shape_of_value(args[[2]])
  n <- count_of_value(args[[length(args)]])
  switch(op,
    initialize_population = n * (d1[1] + 1),
    evaluate_fitness = d2[1] * d1[1] * d1[2],
    selection = prod(d1) + n * (d1[2] + 1),
    crossover = n * (d1[2] + 2),
    mutation = prod(d1),
    replacement = prod(d1) + n * (d1[2] + 1)
  )
}

fuzz_call <- function() {
  repeat {
    op <- pick(names(routines))
    slots <- fuzz_slots[names(routines[[op]]$args)]
    genes <- pick(c(0, 1, 2, 3, 5, 17, 130))
    samples <- pick(c(0, 1, 2, 4, 17))
    size <- pick(c(0, 1, 2, 3, 7, 20, 130))
    args <- lapply(slots, fuzz_argument, genes, samples, size)
    # .Call itself refuses a wrong number of arguments.
    if (chance(0.02)) args <- args[seq_len(sample.int(length(args) + 2, 1) - 1)]
    if (fuzz_cost(op, args) <= 2e6) {
      return(list(op = op, name = routines[[op]]$name, args = unname(args),
                  arity = length(args) == length(slots)))
    }
  }
}

# R's coercion warns for a complex value with an imaginary part and for a
# double outside the integer range given as a count; nothing else may warn.
allowed_warnings <- function(args) {
  allowed <- character()
  if (any(vapply(args, is.complex, logical(1)))) {
    allowed <- c(allowed, "imaginary parts discarded in coercion")
  }
  if (any(vapply(args, function(x) is.double(x) || is.complex(x), logical(1)))) {
    allowed <- c(allowed, "NAs introduced by coercion to integer range")
  }
  allowed
}

# Byte images of the arguments; an environment is compared by its contents.
snapshot <- function(args) lapply(args, function(x) {
  if (is.environment(x)) x <- as.list(x, all.names = TRUE)
  serialize(x, NULL, xdr = FALSE)
})

# The kind code comes first, then the generator's own state.
seed_lengths <- c("Wichmann-Hill" = 4L, "Marsaglia-Multicarry" = 3L,
                  "Super-Duper" = 3L, "Mersenne-Twister" = 626L,
                  "Knuth-TAOCP" = 102L, "Knuth-TAOCP-2002" = 102L,
                  "L'Ecuyer-CMRG" = 7L)

valid_generator <- function(kind) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) return(FALSE)
  seed <- get(".Random.seed", envir = globalenv())
  if (!is.integer(seed) || length(seed) != seed_lengths[[kind[1]]]) return(FALSE)
  if (!identical(RNGkind(), kind)) return(FALSE)
  u <- tryCatch(runif(1), warning = function(w) NA, error = function(e) NA)
  isTRUE(u > 0 && u < 1)
}

is_double_matrix <- function(x) is.double(x) && length(dim(x)) == 2

values_from <- function(result, source) all(result %in% source)

# Checks what a successful call returned; returns problems found, if any.
check_result <- function(op, args, value) {
  if (!is.double(value)) return("result is not a double vector")
  if (op == "evaluate_fitness") {
    if (!is.null(attributes(value))) return("fitness has attributes")
    if (length(value) != shape_of_value(args[[2]])[1]) return("fitness has the wrong length")
    return(character())
  }
  d <- dim(value)
  if (length(d) != 2 || prod(d) != length(value)) return("result is not a well-formed matrix")
  first <- args[[1]]
  shape <- shape_of_value(first)
  switch(op,
    initialize_population = {
      if (!identical(names(attributes(value)), "dim")) return("result has more than dim")
      if (d[2] != shape[1]) return("population has the wrong number of genes")
      if (is_double_matrix(first)) {
        for (j in seq_len(d[2])) {
          if (!values_from(value[, j], first[j, ])) return("a gene value is not from its row")
        }
      }
    },
    selection = ,
    crossover = {
      if (!identical(names(attributes(value)), "dim")) return("result has more than dim")
      if (d[2] != shape[2]) return("result has the wrong number of columns")
      if (op == "selection" && is_double_matrix(first) && d[1] > 0 && d[2] > 0) {
        rows <- apply(first, 1, function(r) paste(format(r, digits = 17), collapse = " "))
        got <- apply(value, 1, function(r) paste(format(r, digits = 17), collapse = " "))
        if (!all(got %in% rows)) return("a parent is not a row of the population")
        if (anyDuplicated(got) && !anyDuplicated(rows)) return("a row was selected twice")
      }
    },
    mutation = ,
    replacement = {
      if (!identical(d, shape)) return("result does not have the input's shape")
      if (is.double(first) && !identical(attributes(value), attributes(first))) {
        return("attributes of the input were not kept")
      }
    }
  )
  character()
}

# One call: the list of problems it showed.
fuzz_one <- function(call) {
  args <- call$args
  before <- snapshot(args)
  seed_before <- get(".Random.seed", envir = globalenv())
  kind <- RNGkind()
  outcome <- collect_warnings(call_routine(call$name, args, PACKAGE = "Velmo"))
  problems <- character()
  unexpected <- setdiff(outcome$warnings, allowed_warnings(args))
  if (length(unexpected)) problems <- c(problems, paste("warning:", unexpected))
  if (!identical(snapshot(args), before)) problems <- c(problems, "an argument was modified")
  if (inherits(outcome$value, "error")) {
    e <- outcome$value
    message <- conditionMessage(e)
    if (!is.character(message) || length(message) != 1 || is.na(message) || !nzchar(message)) {
      problems <- c(problems, "error without a message")
    }
    cls <- class(e)
    clean <- identical(cls, c("simpleError", "error", "condition")) ||
      (length(cls) == 4 && identical(cls[2:4], c("C++Error", "error", "condition")))
    if (!clean) problems <- c(problems, paste("error of class", paste(cls, collapse = "/")))
    if (!identical(get(".Random.seed", envir = globalenv()), seed_before)) {
      problems <- c(problems, paste("drew before failing:", message))
    }
  } else {
    problems <- c(problems, check_result(call$op, args, outcome$value))
  }
  if (!valid_generator(kind)) problems <- c(problems, "generator state is not valid")
  problems
}

describe_call <- function(call) {
  shapes <- vapply(call$args, function(x) {
    d <- if (is.atomic(x)) dim(x)
    paste0(typeof(x), if (length(d)) paste0("[", paste(d, collapse = "x"), "]")
           else paste0("(", length(x), ")"))
  }, character(1))
  paste0(call$name, "(", paste(shapes, collapse = ", "), ")")
}

test_that("thousands of random calls return values or clean errors, inputs untouched", {
  withr::local_seed(20261220, .rng_kind = "Mersenne-Twister",
                    .rng_normal_kind = "Inversion", .rng_sample_kind = "Rejection")
  failures <- character()
  outcomes <- c(value = 0, error = 0)
  for (i in seq_len(3000)) {
    call <- fuzz_call()
    problems <- fuzz_one(call)
    if (length(problems)) {
      failures <- c(failures, paste0("call ", i, ": ", describe_call(call), ": ",
                                     paste(problems, collapse = "; ")))
    }
  }
  expect(length(failures) == 0,
         paste(c(sprintf("%d of 3000 calls misbehaved:", length(failures)),
                 head(failures, 20)), collapse = "\n"))
})

test_that("the fuzzer reaches both results and errors of every routine", {
  # Guards the generator above: a fuzzer that only ever hits conversion
  # errors would pass without testing the operators.
  withr::local_seed(77, .rng_kind = "Mersenne-Twister",
                    .rng_normal_kind = "Inversion", .rng_sample_kind = "Rejection")
  seen <- character()
  for (i in seq_len(600)) {
    call <- fuzz_call()
    ok <- tryCatch({
      suppressWarnings(call_routine(call$name, call$args, PACKAGE = "Velmo"))
      "value"
    }, error = function(e) if (inherits(e, "C++Error")) class(e)[1] else "R error")
    if (call$arity) seen <- union(seen, paste(call$op, ok))
  }
  # Only the routines whose result's size is a count argument meet R's
  # allocation error (for a negative count); mutation has no contract that
  # its arguments can break.
  allocating <- c("initialize_population", "selection", "crossover")
  with_contract <- setdiff(names(routines), "mutation")
  for (op in names(routines)) {
    expect_true(paste(op, "value") %in% seen, label = paste(op, "returns"))
    expect_true(any(startsWith(seen, paste(op, "Rcpp::"))),
                label = paste(op, "refuses a conversion"))
  }
  for (op in allocating) {
    expect_true(paste(op, "R error") %in% seen, label = paste(op, "meets R's allocation"))
  }
  for (op in with_contract) {
    expect_true(paste(op, "std::invalid_argument") %in% seen,
                label = paste(op, "refuses a broken contract"))
  }
})
