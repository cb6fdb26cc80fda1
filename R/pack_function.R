# A user's fitness function made ready to run on workers.
#
# Serialising a closure takes its own environments along, but not the global
# environment nor a package's: those travel as references, and a worker's
# global environment is not this session's. A function defined at the top
# level (or any function whose environments end there) would find none of
# the global variables it uses. pack_function() finds them as R would look
# them up here, from codetools' reading of the code, and takes their values
# along; unpack_function() puts them back on the worker, in an environment
# of their own between the function's environments and the worker's global
# environment, so that they shadow nothing else the worker holds. Names
# found here in attached packages are not sent: the worker must find them
# itself, and unpack_function() says which it cannot.
#
# codetools reads the code without running it, so it may report names the
# function never looks up (columns in a formula, say). Those that exist
# nowhere here are skipped; the others travel needlessly but harmlessly.
# It does not see the functions the code reaches by a constant name
# (do.call("helper", ...), match.fun("helper"), get("helper")): those are
# looked up too, and travel like the others.

# Returns `payload`, what the workers need (serialised in one piece, so that
# environments shared by the function and its globals stay shared), and
# `snapshot`, what a later run compares to tell whether the function or a
# value it uses has changed since the payload was sent: the function, its
# globals and the variables of its own environments that its code names.
#' @importFrom codetools findGlobals
pack_function <- function(fun) {
  walk <- walk_function(fun)
  list(
    payload = list(fun = fun, globals = walk$globals, roots = walk$roots,
                   rebind = walk$rebind, needed = walk$needed),
    snapshot = list(
      fun = fun,
      globals = walk$globals,
      locals = lapply(walk$visited, function(binding) {
        get(binding$name, envir = binding$env, inherits = FALSE)
      })
    )
  )
}

# What the function's code looks up, found as R would look it up here.
# For a fingerprint (`fingerprint = TRUE`) only what the function's results
# depend on counts: names that appear only as arguments of calls that
# evaluate them elsewhere (in a data frame, a formula, a quoted
# expression) are left out, and `state` collects the names its code
# assigns with `<<-`, which hold what it keeps between calls (a count, a
# cache) rather than what it computes from.
walk_function <- function(fun, fingerprint = FALSE) {
  walk <- new.env(parent = emptyenv())
  walk$fingerprint <- fingerprint
  walk$state <- character()
  walk$globals <- list()
  # Local environments whose parent is the global environment: on a worker
  # their parent becomes the environment of the globals.
  walk$roots <- list()
  # Closures held in local environments but enclosed by the global
  # environment itself, as list(env, name): re-enclosed on the worker.
  walk$rebind <- list()
  # The bindings of local environments that the code looks up, as
  # list(env, name).
  walk$visited <- list()
  walk$needed <- character()
  walk$search <- lapply(seq_along(search()), pos.to.env)
  visit_function(fun, walk)
  walk
}

visit_function <- function(f, walk) {
  if (!is.function(f) || is.primitive(f)) return(invisible())
  chain <- list()
  env <- environment(f)
  while (!is_shared_environment(env, walk$search)) {
    chain <- c(chain, env)
    if (identical(parent.env(env), globalenv())) {
      walk$roots <- add_environment(walk$roots, env)
    }
    env <- parent.env(env)
  }
  # Names past the global environment only matter to code that reaches it;
  # a function of a package looks them up in that package.
  global <- identical(env, globalenv())
  if (walk$fingerprint) {
    walk$state <- union(walk$state, names_in_calls(body(f), superassigned_name))
  }
  for (name in code_globals(f, walk$fingerprint)) {
    home <- where_found(name, environment(f))
    if (is.null(home)) next
    if (any(vapply(chain, identical, logical(1), home))) {
      visit_local(name, home, walk)
    } else if (!global) {
      next
    } else if (identical(home, globalenv())) {
      if (name %in% names(walk$globals)) next
      value <- get(name, envir = home)
      walk$globals[name] <- list(value)
      visit_function(value, walk)
    } else if (!name %in% names(walk$needed)) {
      walk$needed[[name]] <- missing_hint(name, home)
    }
  }
  invisible()
}

# The names a function's code looks up: codetools' globals, with the
# functions reached by a constant name.
code_globals <- function(f, fingerprint) {
  code <- body(f)
  named <- names_in_calls(code, name_looked_up)
  if (fingerprint) {
    body(f) <- evaluated_code(code)
  }
  unique(c(findGlobals(f, merge = TRUE), named))
}

# Calls whose arguments are evaluated somewhere else than where the call
# stands, with the argument that is evaluated as usual (its name and, when
# it is not named, its position), or none.
elsewhere_calls <- list(
  with = "data", within = "data", subset = "x", transform = "_data",
  evalq = "envir", `~` = NULL, quote = NULL, bquote = NULL,
  substitute = NULL, expression = NULL, alist = NULL
)

# The code with the arguments of those calls dropped, but the data they
# are evaluated in.
evaluated_code <- function(code) {
  if (!is.call(code)) return(code)
  head <- call_name(code)
  if (!is.null(head) && head %in% names(elsewhere_calls)) {
    kept <- elsewhere_calls[[head]]
    args <- as.list(code)[-1L]
    labels <- names(args) %||% rep("", length(args))
    at <- if (is.null(kept)) integer() else {
      named <- which(labels == kept)
      if (length(named) > 0L) named[1] else {
        position <- if (head == "evalq") 2L else 1L
        unnamed <- which(!nzchar(labels))
        if (length(unnamed) >= position) unnamed[position] else integer()
      }
    }
    code <- as.call(c(list(code[[1L]]), args[at]))
    if (length(at) == 0L) return(code)
  }
  for (i in seq_along(code)) {
    if (is.call(code[[i]])) code[[i]] <- evaluated_code(code[[i]])
  }
  code
}

# The name of the function a call calls, for `f(...)`, `pkg::f(...)` and
# `pkg:::f(...)`; NULL for others.
call_name <- function(code) {
  head <- code[[1L]]
  if (is.call(head) && length(head) == 3L &&
      (identical(head[[1L]], as.name("::")) ||
       identical(head[[1L]], as.name(":::")))) {
    head <- head[[3L]]
  }
  if (is.name(head)) as.character(head)
}

# The names that `found(call)` gives for the calls within the code, each
# once.
names_in_calls <- function(code, found) {
  if (!is.call(code)) return(character())
  names <- as.character(found(code))
  for (i in seq_along(code)) {
    if (is.call(code[[i]])) names <- c(names, names_in_calls(code[[i]], found))
  }
  unique(names)
}

# Names given as a constant string to the functions that look a function
# up by name, where they look it up as the code would (no `envir`).
by_name_calls <- list(do.call = "what", match.fun = "FUN", get = "x",
                      get0 = "x")

name_looked_up <- function(call) {
  head <- call_name(call)
  if (is.null(head) || !head %in% names(by_name_calls)) return(NULL)
  args <- as.list(call)[-1L]
  labels <- names(args) %||% rep("", length(args))
  if (any(labels %in% c("envir", "pos", "where"))) return(NULL)
  at <- which(labels == by_name_calls[[head]])
  if (length(at) == 0L) at <- which(!nzchar(labels))[1]
  if (length(at) != 1L || is.na(at)) return(NULL)
  value <- args[[at]]
  if (is.character(value) && length(value) == 1L && !is.na(value)) value
}

# The name a `<<-` assigns (the variable, for `x[i] <<- v` and the like).
superassigned_name <- function(call) {
  if (!identical(call[[1L]], as.name("<<-")) || length(call) != 3L) return(NULL)
  target <- call[[2L]]
  while (is.call(target) && length(target) >= 2L) target <- target[[2L]]
  if (is.name(target)) return(as.character(target))
  if (is.character(target) && length(target) == 1L) target
}

visit_local <- function(name, home, walk) {
  for (seen in walk$visited) {
    if (identical(seen$name, name) && identical(seen$env, home)) return()
  }
  walk$visited <- c(walk$visited, list(list(env = home, name = name)))
  value <- get(name, envir = home, inherits = FALSE)
  if (!is.function(value) || is.primitive(value)) return()
  if (identical(environment(value), globalenv())) {
    walk$rebind <- c(walk$rebind, list(list(env = home, name = name)))
  }
  visit_function(value, walk)
}

# Environments that serialize() writes as references: the global
# environment, the search path, namespaces and the empty environment.
is_shared_environment <- function(env, search) {
  identical(env, emptyenv()) || isNamespace(env) ||
    any(vapply(search, identical, logical(1), env))
}

add_environment <- function(envs, env) {
  if (any(vapply(envs, identical, logical(1), env))) envs else c(envs, env)
}

where_found <- function(name, env) {
  while (!identical(env, emptyenv())) {
    if (exists(name, envir = env, inherits = FALSE)) return(env)
    env <- parent.env(env)
  }
  NULL
}

missing_hint <- function(name, home) {
  where <- if (identical(home, baseenv())) "package:base" else environmentName(home)
  if (startsWith(where, "package:")) {
    package <- sub("^package:", "", where)
    sprintf(paste0("this session finds it in %s. Attach the package on the ",
                   "workers, e.g. parallel::clusterEvalQ(cl, library(%s)), ",
                   "or write %s::%s."), where, package, package, name)
  } else {
    sprintf(paste0("this session finds it in \"%s\" on its search path. Send ",
                   "it to the workers, e.g. with parallel::clusterExport()."),
            where)
  }
}

# Runs on the worker, on its own unserialised copy of the payload. Returns
# the function, enclosed so that it finds its globals, and the names it
# needs that the worker cannot find (with what to do about each).
unpack_function <- function(payload) {
  globals <- new.env(parent = globalenv())
  enclose <- function(f) {
    if (is.function(f) && identical(environment(f), globalenv())) {
      environment(f) <- globals
    }
    f
  }
  for (name in names(payload$globals)) {
    assign(name, enclose(payload$globals[[name]]), envir = globals)
  }
  for (root in payload$roots) parent.env(root) <- globals
  for (binding in payload$rebind) {
    f <- get(binding$name, envir = binding$env, inherits = FALSE)
    assign(binding$name, enclose(f), envir = binding$env)
  }
  found <- vapply(names(payload$needed), exists, logical(1), envir = globals)
  list(fun = enclose(payload$fun), missing = payload$needed[!found])
}

# What differs between two snapshots of a function, as a phrase completing
# "`fitness` ...", or NULL if nothing does.
function_changes <- function(old, new) {
  if (!identical(old$fun, new$fun)) {
    return("is not the function the cluster was prepared with")
  }
  used <- union(names(old$globals), names(new$globals))
  differ <- used[!vapply(used, function(name) {
    identical(old$globals[[name]], new$globals[[name]]) &&
      name %in% names(old$globals) && name %in% names(new$globals)
  }, logical(1))]
  if (length(differ) > 0) {
    return(sprintf("uses global variables that have changed (%s)",
                   paste0("`", differ, "`", collapse = ", ")))
  }
  if (!identical(old$locals, new$locals)) {
    return("uses variables of its environment that have changed")
  }
  NULL
}
