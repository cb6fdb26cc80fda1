# Sessions set up to trip the package: warnings turned into errors, every
# built-in generator and normal and sample kind, a garbage collection at
# every allocation, and a .Random.seed that is missing or corrupted.

reference <- matrix(c(0.5, -1.25, 3, 7, 2.5, 6, 11, 13.75, 4, 1e-300, -2, 8), 3, 4)
population <- matrix(c(1, 2, NA, 4, 5, 6, -0, 8, 9, Inf, 11, 12, 13, 14, 15), 5, 3,
                     dimnames = list(paste0("i", 1:5), c("a", "b", "c")))
fitness <- c(3, NaN, 1, -Inf, 2)
offspring <- matrix(seq(-1, 1, length.out = 12), 4, 3)

# Each routine on valid input, then on input that breaks its contract or
# cannot be converted; the second group must fail with clean errors.
valid_calls <- list(
  init = list("_Velmo_initialize_population_cpp", reference, 6L),
  fitness = list("_Velmo_evaluate_fitness_cpp", reference, population),
  selection = list("_Velmo_selection_cpp", population, fitness, 3L),
  crossover = list("_Velmo_crossover_cpp", population, 7L),
  mutation = list("_Velmo_mutation_cpp", offspring, 0.5),
  replacement = list("_Velmo_replacement_cpp", population, offspring, 3L)
)
broken_calls <- list(
  "no samples" = list("_Velmo_initialize_population_cpp", matrix(0, 3, 0), 2L),
  "negative size" = list("_Velmo_initialize_population_cpp", reference, -1L),
  "NA size" = list("_Velmo_initialize_population_cpp", reference, NA_integer_),
  "too few genes" = list("_Velmo_evaluate_fitness_cpp", reference, population[, 1:2]),
  "not a matrix" = list("_Velmo_evaluate_fitness_cpp", 1:3, population),
  "short fitness" = list("_Velmo_selection_cpp", population, fitness[1:3], 2L),
  "too many parents" = list("_Velmo_selection_cpp", population, fitness, 5L),
  "no parents" = list("_Velmo_crossover_cpp", population[0, ], 2L),
  "character parents" = list("_Velmo_crossover_cpp", matrix("a"), 2L),
  "two rates" = list("_Velmo_mutation_cpp", offspring, c(0.1, 0.2)),
  "small offspring" = list("_Velmo_replacement_cpp", population, offspring[1:2, ], 3L),
  "list count" = list("_Velmo_replacement_cpp", population, offspring, list(1L))
)

# A call above: the routine's name, then its arguments.
run_call <- function(call) call_routine(call[[1]], call[-1], PACKAGE = "Velmo")

# Value or error of a call, and the generator's state after it.
settle <- function(seed, call) {
  set.seed(seed)
  outcome <- tryCatch(list(value = run_call(call)),
                      error = function(e) list(class = class(e), message = conditionMessage(e)))
  c(outcome, list(seed = .Random.seed))
}

test_that("with warnings turned into errors every routine behaves as without", {
  withr::local_seed(1)
  for (name in names(c(valid_calls, broken_calls))) {
    call <- c(valid_calls, broken_calls)[[name]]
    expected <- settle(3, call)
    got <- withr::with_options(list(warn = 2), settle(3, call))
    expect_identical(got, expected, label = name)
  }
  for (name in names(broken_calls)) {
    expect_true(is.character(settle(3, broken_calls[[name]])$message), label = name)
  }
})

test_that("R's coercion warnings become R errors, and the session stays in step", {
  # The value is coerced by R, which warns; as an error that warning leaves
  # the call before anything is drawn.
  withr::local_seed(1)
  withr::local_options(warn = 2)
  cases <- list(
    list("_Velmo_mutation_cpp", offspring + 1i, 0.5),
    list("_Velmo_crossover_cpp", population, 1e10),
    list("_Velmo_initialize_population_cpp", reference, 2 + 1i)
  )
  for (call in cases) {
    set.seed(11)
    before <- .Random.seed
    expect_error(run_call(call), "converted from warning")
    expect_identical(.Random.seed, before)
    expect_identical(settle(5, valid_calls$mutation), settle(5, valid_calls$mutation))
  }
})

# Megabytes R's heap holds in live objects.
heap_used <- function() sum(gc()[, 2])

test_that("a coercion R turns into an error releases the arguments converted before it", {
  # R's longjmp out of a coercion would skip the destructors of the
  # arguments already converted, which would then stay protected for the
  # rest of the session: here a fresh 8 MB first argument per call.
  withr::local_seed(1)
  withr::local_options(warn = 2)
  big <- function() matrix(0, 1000, 1000)
  cases <- list(
    "complex matrix" = function() run_call(list("_Velmo_evaluate_fitness_cpp", big(), offspring + 1i)),
    "complex fitness" = function() run_call(list("_Velmo_selection_cpp", big(), 1:3 + 1i, 1L)),
    "count out of range" = function() run_call(list("_Velmo_crossover_cpp", big(), 1e10)),
    "complex rate" = function() run_call(list("_Velmo_mutation_cpp", big(), 0.5 + 1i))
  )
  for (name in names(cases)) {
    expect_error(cases[[name]](), "converted from warning", label = name)
    before <- heap_used()
    for (i in 1:5) expect_error(cases[[name]](), "converted from warning", label = name)
    expect_lt(heap_used() - before, 8, label = name)
  }
})

# Runs fun(flag) in a child R process whose address space is limited to
# what it maps when it prints "ready" plus `headroom` megabytes; fun waits
# for the file flag before going on. Needs Linux's prlimit.
run_limited <- function(fun, headroom) {
  flag <- tempfile("go-")
  child <- callr::r_bg(fun, args = list(flag = flag), libpath = .libPaths(),
                       stdout = "|", stderr = "2>&1")
  on.exit(if (child$is_alive()) child$kill(), add = TRUE)
  wait_for_line(child, "^ready$")
  status <- readLines(file.path("/proc", child$get_pid(), "status"))
  mapped <- as.numeric(sub("\\D*(\\d+).*", "\\1", grep("^VmSize:", status, value = TRUE)))
  limit <- sprintf("%.0f", mapped * 1024 + headroom * 2^20)
  system2("prlimit", c("--pid", child$get_pid(), paste0("--as=", limit, ":", limit)))
  file.create(flag)
  child$wait(60000)
  child$get_result()
}

skip_unless_limits <- function() {
  skip_child_processes()
  skip_if_not(Sys.info()[["sysname"]] == "Linux" && nzchar(Sys.which("prlimit")),
              "needs Linux's prlimit")
}

test_that("an allocation that fails while coercing releases the arguments converted before it", {
  skip_unless_limits()
  result <- run_limited(function(flag) {
    library(Velmo)
    # Coercing it to double would take 128 MB, more than the child may map.
    counts <- matrix(1L, 4000, 4000)
    cat("ready\n")
    while (!file.exists(flag)) Sys.sleep(0.02)
    used <- function() sum(gc()[, 2])
    call <- function() {
      tryCatch(.Call("_Velmo_evaluate_fitness_cpp", matrix(0, 1000, 1000), counts,
                     PACKAGE = "Velmo"),
               error = conditionMessage)
    }
    first <- call()
    before <- used()
    messages <- vapply(1:5, function(i) call(), "")
    list(messages = c(first, messages), growth = used() - before)
  }, headroom = 100)
  expect_match(result$messages, "^cannot allocate vector of size")
  expect_lt(result$growth, 8)
})

test_that("scratch memory that cannot be had is an error naming what it was for", {
  skip_unless_limits()
  result <- run_limited(function(flag) {
    library(Velmo)
    cat("ready\n")
    while (!file.exists(flag)) Sys.sleep(0.02)
    # The 512 MB result is mapped, but not the 512 MB of parent indices.
    set.seed(1)
    before <- .Random.seed
    condition <- tryCatch(.Call("_Velmo_crossover_cpp", matrix(0, 2, 1), 2^26, PACKAGE = "Velmo"),
                          error = function(e) e)
    list(class = class(condition), message = conditionMessage(condition),
         seed_kept = identical(.Random.seed, before))
  }, headroom = 800)
  expect_identical(result$class, c("velmo::allocation_error", "C++Error", "error", "condition"))
  expect_identical(result$message, paste("cannot allocate 512.0 MiB of scratch memory for the 2",
                                         "parent rows of each of `num_offspring` = 67108864 offspring."))
  expect_true(result$seed_kept)
})

# Every generator R has built in, each with both sample kinds; the normal
# kind matters only for mutation and is varied below.
generators <- expand.grid(
  kind = c("Mersenne-Twister", "L'Ecuyer-CMRG", "Knuth-TAOCP-2002", "Knuth-TAOCP",
           "Wichmann-Hill", "Marsaglia-Multicarry", "Super-Duper"),
  sample = c("Rejection", "Rounding"),
  stringsAsFactors = FALSE
)

drawing <- list(
  init = list(call = valid_calls$init,
              ref = function() ref_initialize_population(reference, 6L)),
  crossover = list(call = valid_calls$crossover,
                   ref = function() ref_crossover(population, 7L)),
  mutation = list(call = list("_Velmo_mutation_cpp", population, 0.6),
                  ref = function() ref_mutation(population, 0.6)),
  replacement = list(call = valid_calls$replacement,
                     ref = function() ref_replacement(population, offspring, 3L))
)

# The routine's result and state, then the same draws made by R.
against_r <- function(seed, case) {
  native <- with_seed_state(seed, run_call(case$call))
  plain <- with_seed_state(seed, case$ref())
  list(native = native, plain = plain)
}

# Sets the generator for the rest of a test whose state was saved by
# withr::local_seed(); some kinds warn that they are poor, which is known.
use_generator <- function(kind, normal = "Inversion", sample = "Rejection") {
  suppressWarnings(RNGkind(kind, normal.kind = normal, sample.kind = sample))
}

test_that("every built-in generator and sample kind is followed draw for draw", {
  withr::local_seed(1)
  for (g in seq_len(nrow(generators))) {
    use_generator(generators$kind[g], sample = generators$sample[g])
    label <- paste(generators$kind[g], generators$sample[g])
    for (name in names(drawing)) {
      both <- against_r(100 + g, drawing[[name]])
      expect_identical(both$native, both$plain, label = paste(label, name))
    }
    for (name in c("fitness", "selection")) {
      set.seed(100 + g)
      before <- .Random.seed
      run_call(valid_calls[[name]])
      expect_identical(.Random.seed, before, label = paste(label, name))
    }
    expect_identical(RNGkind(), c(generators$kind[g], "Inversion", generators$sample[g]))
  }
})

test_that("mutation's normal deviates follow every normal kind", {
  # Box-Muller makes deviates in pairs and keeps the second one outside
  # .Random.seed: after an odd number of mutated cells the next rnorm() in R
  # must return the kept one, exactly as after the same draws made in R.
  normals <- c("Inversion", "Box-Muller", "Ahrens-Dieter", "Kinderman-Ramage",
               "Buggy Kinderman-Ramage")
  withr::local_seed(1)
  odd <- population[, 1:3]
  for (kind in c("Mersenne-Twister", "Wichmann-Hill", "L'Ecuyer-CMRG")) {
    for (normal in normals) {
      use_generator(kind, normal)
      label <- paste(kind, normal)
      for (rate in c(0.6, 1)) {
        set.seed(9)
        native <- run_call(list("_Velmo_mutation_cpp", odd, rate))
        native_next <- rnorm(3)
        native_seed <- .Random.seed
        set.seed(9)
        plain <- ref_mutation(odd, rate)
        plain_next <- rnorm(3)
        expect_identical(native, plain, label = paste(label, rate))
        expect_identical(native_next, plain_next, label = paste(label, rate, "next"))
        expect_identical(native_seed, .Random.seed, label = paste(label, rate, "seed"))
      }
    }
  }
})

# The call alone runs with a garbage collection at every allocation, not
# the R code around it, which would take far longer.
tortured <- function(seed, call) {
  native <- routine_call(call[[1]], call[-1], PACKAGE = "Velmo")
  set.seed(seed)
  outcome <- tryCatch({
    gctorture(TRUE)
    value <- eval(native, baseenv())
    gctorture(FALSE)
    list(value = value)
  }, error = function(e) {
    gctorture(FALSE)
    list(class = class(e), message = conditionMessage(e))
  })
  c(outcome, list(seed = .Random.seed))
}

test_that("a garbage collection at every allocation changes nothing", {
  # Catches a result or a converted argument that is not protected while
  # R allocates the next object.
  withr::local_seed(1)
  cases <- c(valid_calls, broken_calls[c("no samples", "negative size", "character parents")],
             list("coerced" = list("_Velmo_replacement_cpp", population > 2,
                                   offspring > 0, 2L)))
  for (name in names(cases)) {
    expect_identical(tortured(21, cases[[name]]), settle(21, cases[[name]]), label = name)
  }
})

# What R itself does with a .Random.seed like this one when it next draws:
# warn and reseed, stop, or use it.
corrupted_seeds <- list(
  "a character vector" = "not a seed",
  "a double vector" = as.double(c(10403, 1:625)),
  "an empty integer vector" = integer(0),
  "NA" = NA_integer_,
  "an unknown kind" = 99L,
  "the user kind without a generator" = 5L,
  "an unknown normal kind" = 10903L,
  "too short for its kind" = c(10403L, 1:3),
  "a kind and no state" = 10403L,
  "an all-zero state" = c(10403L, rep(0L, 625)),
  "an out-of-range position" = c(10403L, 100000L, 1:624),
  "L'Ecuyer seeds out of range" = c(10407L, rep(-1L, 6)),
  "Wichmann-Hill zeros" = c(10400L, 0L, 0L, 0L)
)

# Conditions raised by expr and the state it leaves; values are not
# compared since several cases reseed from the clock.
seed_outcome <- function(expr) {
  caught <- collect_warnings({
    force(expr)
    NULL
  })
  error <- if (!is.null(caught$value)) conditionMessage(caught$value)
  state <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    get(".Random.seed", envir = globalenv())
  }
  kind <- tryCatch(RNGkind(), error = function(e) conditionMessage(e))
  list(warnings = caught$warnings, error = error, state_type = typeof(state),
       state_length = length(state), kind = kind)
}

test_that("a corrupted .Random.seed gets R's own handling, not a crash", {
  withr::local_seed(1)
  for (name in names(corrupted_seeds)) {
    for (call in valid_calls[c("init", "fitness", "mutation")]) {
      label <- paste(name, call[[1]])
      assign(".Random.seed", corrupted_seeds[[name]], envir = globalenv())
      expected <- seed_outcome(runif(1))
      assign(".Random.seed", corrupted_seeds[[name]], envir = globalenv())
      got <- seed_outcome(run_call(call))
      expect_identical(got, expected, label = label)
      # Whatever happened, the session can be seeded and draw again.
      rm(".Random.seed", envir = globalenv())
      expect_identical(settle(4, call), settle(4, call), label = label)
    }
  }
})

test_that("a missing .Random.seed is made afresh by the first call", {
  # R then seeds its current generator from the clock, as runif() would.
  withr::local_seed(1)
  for (call in valid_calls) {
    rm(".Random.seed", envir = globalenv())
    result <- run_call(call)
    expect_true(is.double(result), label = call[[1]])
    kind <- RNGkind()
    state <- get(".Random.seed", envir = globalenv())
    rm(".Random.seed", envir = globalenv())
    runif(1)
    expect_identical(kind, RNGkind(), label = call[[1]])
    expect_identical(typeof(state), "integer", label = call[[1]])
    expect_identical(length(state), length(.Random.seed), label = call[[1]])
  }
})
