# The worker side, called here as a worker would call it.

test_that("the worker side answers every request with its tag, failures included", {
  key <- "velmo-test-key"
  withr::defer(worker_forget(key))
  reference <- matrix(as.double(1:6), 3, 2)
  # Squared errors by hand: 0.25 + 12.25 + 4 + 1 + 0 + 9 and 1 + 4 + 1 + 16 + 25 + 4.
  population <- matrix(c(0.5, 2, 4, 1, 3, 8), 2, 3)
  # A served request also says how long it took there.
  ask <- function(...) {
    answer <- worker_entry(list(tag = "t", ...))
    if (isTRUE(answer$ok)) {
      expect_true(is.double(answer$took) && length(answer$took) == 1 && answer$took >= 0)
      answer$took <- NULL
    }
    answer
  }
  score <- function() ask(op = "squared_error", key = key, population = serialize(population, NULL))
  mine <- function(x) x * 2
  fitness <- function() serialize(pack_function(function(p) {
    if (!is.matrix(p)) stop("not a matrix")
    mine(rowSums(p))
  })$payload, NULL)
  held <- "it holds no reference data for this run (was the worker restarted, or the prepared cluster released?)"
  cases <- list(
    list(score(), list(tag = "t", ok = FALSE, error = held)),
    list(ask(op = "keep_reference", key = key, reference_data = serialize(reference, NULL)),
         list(tag = "t", ok = TRUE, value = NULL)),
    list(score(), list(tag = "t", ok = TRUE, value = c(26.5, 51))),
    list(ask(op = "user_fitness", key = key, population = serialize(population, NULL)),
         list(tag = "t", ok = FALSE, error = sub("reference data", "fitness function", held))),
    list(ask(op = "keep_fitness", key = key, fitness = fitness()),
         list(tag = "t", ok = TRUE, value = NULL)),
    list(ask(op = "user_fitness", key = key, population = serialize(population, NULL)),
         list(tag = "t", ok = TRUE, value = rowSums(population) * 2)),
    list(ask(op = "user_fitness", key = key, population = serialize("x", NULL)),
         list(tag = "t", ok = FALSE, error = "not a matrix")),
    list(ask(op = "replace everything", key = key),
         list(tag = "t", ok = FALSE, error = "this build of Velmo knows no request \"replace everything\"")),
    list(ask(op = "forget", key = key), list(tag = "t", ok = TRUE, value = NULL)),
    list(score(), list(tag = "t", ok = FALSE, error = held)),
    # Rows only, for a worker that should hold the rest: one that does not
    # asks for the whole block, which it keeps when told to.
    list(ask(op = "squared_error", key = key, held = TRUE,
             population = serialize(population, NULL)),
         list(tag = "t", ok = FALSE, need = TRUE)),
    list(ask(op = "squared_error", key = key, keep = TRUE,
             reference_data = serialize(reference, NULL),
             population = serialize(population, NULL)),
         list(tag = "t", ok = TRUE, value = c(26.5, 51))),
    list(ask(op = "squared_error", key = key, held = TRUE,
             population = serialize(population, NULL)),
         list(tag = "t", ok = TRUE, value = c(26.5, 51))),
    list(ask(op = "user_fitness", key = key, keep = TRUE, fitness = fitness(),
             population = serialize(population, NULL)),
         list(tag = "t", ok = TRUE, value = rowSums(population) * 2)),
    list(ask(op = "user_fitness", key = key, held = TRUE,
             population = serialize(population, NULL)),
         list(tag = "t", ok = TRUE, value = rowSums(population) * 2)),
    # worker_call() is worker_entry() for a worker that has Velmo loaded.
    list(worker_call(list(tag = "t", op = "forget", key = key))[c("tag", "ok", "value")],
         list(tag = "t", ok = TRUE, value = NULL))
  )
  for (k in seq_along(cases)) {
    expect_identical(cases[[k]][[1]], cases[[k]][[2]], label = sprintf("request %d", k))
  }
})

# Runs in a child R process: unserialises what the calling session sends a
# worker (the probe, and a request that carries the build it expects) and
# answers both, saying whether Velmo was loaded before and after.
answer_in_child <- function(sent) {
  loaded_before <- "Velmo" %in% loadedNamespaces()
  message <- unserialize(sent)
  loaded_unserialised <- "Velmo" %in% loadedNamespaces()
  probed <- message$probe(list(tag = "p", fingerprint = message$request$fingerprint))
  entered <- message$entry(message$request)
  list(findable = nzchar(system.file(package = "Velmo")),
       loaded_before = loaded_before, loaded_unserialised = loaded_unserialised,
       probed = probed, entered = entered, pid = Sys.getpid())
}

# What a session sends a worker before it knows whether the worker has Velmo.
sent_to_worker <- function() {
  serialize(list(probe = worker_probe, entry = worker_entry,
                 request = c(list(tag = "e", op = "nothing"), build_check())), NULL)
}

test_that("a worker that has not loaded Velmo reads the probe and reports this session's build", {
  # What is sent to a worker before it has loaded Velmo must not need it.
  for (f in list(worker_probe, worker_entry, build_fingerprint)) {
    expect_identical(environment(f), baseenv())
  }
  skip_child_processes()
  got <- callr::r(answer_in_child, args = list(sent = sent_to_worker()),
                  libpath = .libPaths())
  expect_false(got$loaded_before)
  expect_false(got$loaded_unserialised)
  expect_false(got$pid == Sys.getpid())
  answer <- got$probed
  expect_identical(answer$tag, "p")
  expect_identical(answer$ok, TRUE)
  expect_identical(answer$value$error, NULL)
  expect_identical(answer$value$version, velmo_version())
  # Computed by the child from the files it loaded.
  expect_identical(answer$value$build, session_build())
  expect_length(answer$value$build, 2)
  expect_false(anyNA(answer$value$build))
  expect_identical(answer$value$pid, got$pid)
  expect_identical(answer$value$host, Sys.info()[["nodename"]])
  expect_identical(answer$value$endian, .Platform$endian)
  # The same build: the request is served, and says where.
  entered <- got$entered
  expect_gte(entered$took, 0)
  entered$took <- NULL
  expect_identical(entered, list(tag = "e", ok = TRUE, value = NULL,
                                     where = list(host = Sys.info()[["nodename"]],
                                                  pid = got$pid)))
})

test_that("a worker that cannot load Velmo answers the probe and a request without it", {
  skip_child_processes()
  empty <- withr::local_tempfile()
  dir.create(empty)
  got <- callr::r(answer_in_child, args = list(sent = sent_to_worker()),
                  libpath = empty,
                  env = c(callr::rcmd_safe_env(), R_LIBS_SITE = empty, R_LIBS_USER = empty))
  skip_if(got$findable, "every R process here finds a Velmo")
  answer <- got$probed
  expect_identical(answer$tag, "p")
  expect_identical(answer$ok, TRUE)
  expect_match(answer$value$error, "Velmo")
  expect_null(answer$value$version)
  expect_null(answer$value$build)
  expect_identical(answer$value$pid, got$pid)
  expect_identical(answer$value$host, Sys.info()[["nodename"]])
  # A request that carries a build is answered with what the worker found.
  expect_identical(got$entered, list(tag = "e", ok = FALSE, probe = answer$value))
})
