# A worker's global environment holds none of this session's variables. It
# is played here by removing them from the global environment after packing
# and before unpacking a serialised copy.
on_a_worker <- function(packed, remove) {
  copy <- unserialize(serialize(packed$payload, NULL))
  rm(list = remove, envir = globalenv())
  unpack_function(copy)
}

test_that("global variables and functions travel with the function that uses them", {
  fun <- at_top_level(
    velmo_test_a = 2,
    velmo_test_b = 10,
    velmo_test_unused = 1:3,
    velmo_test_scale = function(x) x * velmo_test_a + velmo_test_b,
    velmo_test_fact = function(n) if (n <= 1) 1 else n * velmo_test_fact(n - 1),
    function(p) velmo_test_scale(rowSums(p)) + velmo_test_fact(nrow(p))
  )
  population <- matrix(c(1, 2, 3, 4, 5, 6), 3, 2)
  expected <- fun(population)
  packed <- pack_function(fun)
  expect_setequal(names(packed$payload$globals),
                  c("velmo_test_a", "velmo_test_b", "velmo_test_scale", "velmo_test_fact"))
  unpacked <- on_a_worker(packed, names(packed$payload$globals))
  expect_length(unpacked$missing, 0)
  expect_identical(unpacked$fun(population), expected)
})

test_that("closures keep their own environments and find the globals past them", {
  helper <- at_top_level(velmo_test_k = 3, function(x) x + velmo_test_k)
  made_at_top_level <- local({
    offset <- 0.5
    function(p) rowSums(p) + offset + velmo_test_k
  }, envir = new.env(parent = globalenv()))
  holding_a_global_function <- local({
    h <- helper
    function(p) h(rowSums(p))
  })
  population <- matrix(c(1, 2, 3, 4), 2, 2)
  for (fun in list(made_at_top_level, holding_a_global_function)) {
    expected <- fun(population)
    packed <- pack_function(fun)
    expect_identical(names(packed$payload$globals), "velmo_test_k")
    unpacked <- on_a_worker(packed, "velmo_test_k")
    expect_identical(unpacked$fun(population), expected)
    assign("velmo_test_k", 3, envir = globalenv())
  }
})

test_that("names of attached packages are checked on the worker, not sent", {
  attach(list(velmo_test_attached = function(x) x), name = "velmo_test_search",
         warn.conflicts = FALSE)
  withr::defer(if ("velmo_test_search" %in% search()) detach("velmo_test_search"))
  fun <- at_top_level(function(p) velmo_test_attached(stats::median(p)) + nrow(p) +
                        with(list(column = 1), column))
  packed <- pack_function(fun)
  expect_length(packed$payload$globals, 0)
  expect_true(all(c("velmo_test_attached", "nrow", "with") %in% names(packed$payload$needed)))
  # codetools also reports `column`, which exists nowhere here: it is skipped.
  expect_false("column" %in% names(packed$payload$needed))
  expect_match(packed$payload$needed[["nrow"]], "package:base", fixed = TRUE)
  expect_length(unpack_function(packed$payload)$missing, 0)
  detach("velmo_test_search")
  missing <- unpack_function(packed$payload)$missing
  expect_identical(names(missing), "velmo_test_attached")
  expect_match(missing[[1]], "this session finds it in \"velmo_test_search\" on its search path",
               fixed = TRUE)
  # A package's own functions find what they use in the package.
  expect_identical(pack_function(stats::median)$payload[c("globals", "needed")],
                   list(globals = list(), needed = character()))
})

test_that("functions reached by a constant name travel too", {
  # (match.fun() looks a name up from its caller's caller, which on a
  # worker is the worker's own code: what it reaches is counted by the
  # fingerprint but cannot be sent.)
  fun <- at_top_level(
    velmo_test_by_do_call = function(p) rowSums(p),
    velmo_test_by_get = function(x) x + 1,
    function(p) {
      s <- do.call("velmo_test_by_do_call", list(p))
      get("velmo_test_by_get")(s)
    }
  )
  population <- matrix(c(1, 2, 3, 4), 2, 2)
  expected <- fun(population)
  packed <- pack_function(fun)
  expect_setequal(names(packed$payload$globals),
                  c("velmo_test_by_do_call", "velmo_test_by_get"))
  unpacked <- on_a_worker(packed, names(packed$payload$globals))
  expect_identical(unpacked$fun(population), expected)
})

test_that("for a fingerprint, only what the results depend on is looked up", {
  # Each function's code, and the names a fingerprint looks up in it.
  cases <- list(
    list(function(x) with(d, a + b) * k, c("d", "k")),
    list(function(x) within(data = d, z <- a)$z, "d"),
    list(function(x) subset(d, a > cut, select = b)$b, "d"),
    list(function(x) stats::lm(y ~ a + b, data = d), "d"),
    list(function(x) eval(quote(a + b), d), "d"),
    list(function(x) do.call(what = "h", list(x)), "h"),
    list(function(x) do.call("h", list(x), envir = e), "e"),
    list(function(x) get("h", envir = e)(x), "e"),
    list(function(x) match.fun(f)(x), "f"),
    list(function(x) x[, 1] + k, "k")
  )
  for (case in cases) {
    found <- code_globals(case[[1]], fingerprint = TRUE)
    found <- setdiff(found, ls(baseenv(), all.names = TRUE))
    expect_setequal(setdiff(found, c("lm")), case[[2]])
  }
  # The variables its code assigns with `<<-`: state, not inputs.
  counted <- function(x) {
    calls <<- calls + 1
    cache[[key(x)]] <<- x
    names(seen)[1] <<- "a"
    x
  }
  expect_setequal(names_in_calls(body(counted), superassigned_name),
                  c("calls", "cache", "seen"))
})
