skip_child_processes(callr = FALSE)

workers <- local_workers(2, env = teardown_env())

set.seed(13)
reference <- matrix(rnorm(12 * 5), 12, 5, dimnames = list(paste0("g", 1:12), NULL))

test_that("a worker without Velmo is named before any work is sent", {
  mixed <- join_clusters(local_workers(1), local_worker_without_velmo())
  population <- matrix(rnorm(3 * 12), 3, 12)
  calls <- list(
    prepare = function() prepare_cluster(mixed, reference),
    evaluate = function() evaluate_fitness(reference, population, cluster = mixed),
    velmo = function() velmo(reference, 5, 2, progress = FALSE, cluster = mixed),
    fitness = function() velmo(reference, 5, 2, progress = FALSE, cluster = mixed,
                               fitness = rowSums)
  )
  for (name in names(calls)) {
    error <- expect_error(calls[[name]](), class = "velmo_cluster_error",
                          label = name)
    expect_identical(error$worker, 2L, label = name)
    expect_identical(error$host, this_host, label = name)
    expect_match(conditionMessage(error), paste0(
      "^Worker 2 of 2 \\(host \"", this_host, "\", process [0-9]+\\) failed while ",
      "loading Velmo: "), label = name)
  }
  # Nothing was left behind: the first worker still answers, and holds nothing.
  expect_identical(held_on(mixed[1]), character(0))
  expect_identical(evaluate_fitness(reference, population),
                   call_routine("evaluate_fitness", list(reference, population)))
})

test_that("a worker with another build of the same version is refused", {
  installed <- normalizePath(find.package("Velmo"))
  library_file <- substring(normalizePath(getLoadedDLLs()[["Velmo"]][["path"]]),
                            nchar(installed) + 2)
  altered <- c("compiled code" = library_file, "R code" = file.path("R", "Velmo.rdb"))
  # macOS refuses to load a signed library that has been changed.
  if (Sys.info()[["sysname"]] == "Darwin") altered <- altered["R code"]
  for (part in names(altered)) {
    lib <- withr::local_tempfile()
    dir.create(lib)
    file.copy(installed, lib, recursive = TRUE)
    # One more byte at the end changes the checksum and nothing else.
    con <- file(file.path(lib, "Velmo", altered[[part]]), "ab")
    writeBin(as.raw(0), con)
    close(con)
    other <- local_workers(1, libs = c(lib, .libPaths()))
    error <- expect_error(prepare_cluster(other, reference), class = "velmo_cluster_error")
    # The host, process and version vary from run to run; the rest of the
    # message is kept by snapshot.
    message <- conditionMessage(error)
    expect_match(message, sprintf("host \"%s\", process %d", this_host, worker_pids(other)),
                 fixed = TRUE, label = part)
    expect_snapshot(writeLines(message), transform = function(x) {
      x <- gsub(sprintf("host \"%s\"", this_host), "host \"<host>\"", x, fixed = TRUE)
      x <- gsub("process [0-9]+", "process <pid>", x)
      gsub(as.character(velmo_version()), "<version>", x, fixed = TRUE)
    })
    expect_identical(
      parallel::clusterEvalQ(other, getNamespaceInfo("Velmo", "path"))[[1]],
      normalizePath(file.path(lib, "Velmo")), label = part
    )
  }
})

test_that("a worker that dies is named, its block computed by another, and left out from then on", {
  always_ship()
  cl <- local_workers(2)
  population <- matrix(rnorm(5 * 12), 5, 12)
  serial <- call_routine("evaluate_fitness", list(reference, population))
  prepared <- prepare_cluster(cl, reference)
  kill_worker(prepared$workers$pid[2])
  warning <- expect_warning(
    value <- evaluate_fitness(reference, population, cluster = prepared),
    class = "velmo_warning_cluster"
  )
  expect_identical(value, serial)
  expect_identical(warning$worker, 2L)
  expect_match(conditionMessage(warning), paste0(
    "^Worker 2 of 2 \\(host \"", this_host, "\", process [0-9]+\\) was lost while ",
    "computing fitness: its process is gone[.] Its block \\(rows [0-9]+ to [0-9]+\\) ",
    "goes to another worker"))
  expect_no_match(conditionMessage(warning), "SIGPIPE|[0-9]+$")
  # The prepared cluster goes on with the worker that is left, without a word.
  expect_silent(value <- evaluate_fitness(reference, population, cluster = prepared))
  expect_identical(value, serial)
  # The lost worker may hold part of an exchange, so a cluster that has it
  # is refused rather than trusted.
  expect_error(evaluate_fitness(reference, population, cluster = cl),
               "Worker 2 of 2 is out of step with this session", fixed = TRUE)
  expect_silent(release_cluster(prepared))
})

test_that("a worker killed during velmo() leaves the run to the others; with none left the run stops and is kept", {
  always_ship()
  fitness <- function(population) rowSums(population^2)
  set.seed(4)
  whole <- velmo(reference, 6, 5, fitness = fitness, progress = FALSE)
  cl <- local_workers(2)
  pids <- worker_pids(cl)
  kill_at_two <- function(state) if (state$generation == 2) kill_worker(pids[1])
  set.seed(4)
  expect_warning(
    fit <- velmo(reference, 6, 5, fitness = fitness, progress = FALSE,
                 monitor = kill_at_two, cluster = cl),
    "^Worker 1 of 2 .* was lost while computing fitness: its process is gone",
    class = "velmo_warning_cluster"
  )
  expect_identical(fit[c("population", "fitness", "history", "seed_end")],
                   whole[c("population", "fitness", "history", "seed_end")])
  expect_error(velmo(reference, 6, 2, progress = FALSE, cluster = cl),
               "out of step with this session", fixed = TRUE)

  cl <- local_workers(2)
  pids <- worker_pids(cl)
  kill_both <- function(state) if (state$generation == 2) for (p in pids) kill_worker(p)
  set.seed(4)
  error <- expect_error(suppressWarnings(
    velmo(reference, 6, 5, fitness = fitness, progress = FALSE, monitor = kill_both,
          cluster = cl)
  ), class = "velmo_cluster_error")
  expect_s3_class(error, "velmo_error")
  expect_match(conditionMessage(error), paste0(
    "^Fitness evaluation failed in generation 3: No worker of the cluster is ",
    "left while computing fitness; the last, Worker [12] of 2 \\(host \"", this_host,
    "\", process [0-9]+\\), its process is gone"))
  expect_identical(error$run$generations, 2L)
  expect_identical(error$run$stopped, "error")
  # The run goes on elsewhere exactly as if nothing had happened.
  resumed <- velmo(reference, resume = error$run, generations = 3, fitness = fitness,
                   progress = FALSE)
  expect_identical(resumed[c("population", "fitness", "history", "seed_end")],
                   whole[c("population", "fitness", "history", "seed_end")])
})

test_that("a stopped worker's block goes to another after the timeout, and with none left the run stops in time", {
  skip_on_os("windows")
  fitness <- function(population) rowSums(population^2)
  set.seed(5)
  whole <- velmo(reference, 6, 4, fitness = fitness, progress = FALSE)
  cl <- local_workers(2)
  pids <- worker_pids(cl)
  withr::defer(tools::pskill(pids, tools::SIGCONT))
  stop_at_one <- function(state) if (state$generation == 1) tools::pskill(pids[2], tools::SIGSTOP)
  set.seed(5)
  started <- proc.time()[["elapsed"]]
  warning <- expect_warning(
    fit <- velmo(reference, 6, 4, fitness = fitness, progress = FALSE, timeout = 0.5,
                 monitor = stop_at_one, cluster = cl),
    class = "velmo_warning_cluster"
  )
  expect_lt(proc.time()[["elapsed"]] - started, 10)
  expect_match(conditionMessage(warning), paste0(
    "^Worker 2 of 2 .* was lost while computing fitness: it did not answer within ",
    "the timeout of 0.5 seconds"))
  expect_identical(fit[c("population", "fitness", "history", "seed_end")],
                   whole[c("population", "fitness", "history", "seed_end")])

  cl <- local_workers(1)
  pid <- worker_pids(cl)
  withr::defer(tools::pskill(pid, tools::SIGCONT))
  set.seed(5)
  started <- proc.time()[["elapsed"]]
  error <- expect_error(
    velmo(reference, 6, 4, fitness = fitness, progress = FALSE, timeout = 0.5,
          cluster = cl,
          monitor = function(state) if (state$generation == 1) tools::pskill(pid, tools::SIGSTOP)),
    class = "velmo_cluster_error"
  )
  expect_lt(proc.time()[["elapsed"]] - started, 10)
  expect_match(conditionMessage(error), "No worker of the cluster is left", fixed = TRUE)
  expect_identical(error$run$generations, 1L)
})

test_that("a worker that fails but lives leaves the cluster usable", {
  always_ship()
  population <- matrix(rnorm(4 * 12), 4, 12)
  prepared <- prepare_cluster(workers, reference)
  withr::defer(release_cluster(prepared))
  parallel::clusterCall(workers[2], function(key) {
    rm(list = key, envir = asNamespace("Velmo")$worker_store)
  }, prepared$key)
  error <- expect_error(evaluate_fitness(reference, population, cluster = prepared),
                        class = "velmo_cluster_error")
  expect_identical(error$worker, 2L)
  expect_match(conditionMessage(error), "holds no reference data", fixed = TRUE)
  expect_identical(evaluate_fitness(reference, population, cluster = workers),
                   call_routine("evaluate_fitness", list(reference, population)))
})

test_that("a stopped cluster is reported as stopped", {
  stopped <- local_workers(1)
  parallel::stopCluster(stopped)
  calls <- list(
    quote(velmo(reference, 6, 2, cluster = stopped, progress = FALSE)),
    quote(prepare_cluster(stopped, reference))
  )
  messages <- vapply(calls, function(call) {
    conditionMessage(expect_error(eval(call), class = "velmo_cluster_error"))
  }, "")
  expect_identical(messages[[2]], messages[[1]])
  expect_snapshot(writeLines(messages[[1]]))
})

# Runs in a child process, which the test interrupts with real SIGINTs
# whenever it prints "waiting": two while velmo() waits for a slow fitness
# function, one while a block is half sent to a worker that has stopped, and
# one during a request of the user's own. Each time it prints "returned"
# when the interrupted call has returned, and then tries the cluster again.
interrupted_cluster_session <- function() {
  library(Velmo)
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  start <- function(n) parallel::makePSOCKcluster(n)
  cl <- start(2)
  stuck <- start(1)
  busy <- start(1)
  pids <- unlist(lapply(list(cl, stuck, busy), parallel::clusterCall, Sys.getpid))
  on.exit(tools::pskill(pids, tools::SIGKILL), add = TRUE)
  out <- list()

  set.seed(1)
  reference <- matrix(runif(3 * 20), 3, 20)
  flag <- tempfile()
  slow <- function(p) {
    if (file.exists(flag)) Sys.sleep(60)
    rowSums(p^2)
  }
  quick <- function(p) rowSums(p^2)
  first <- tryCatch(withCallingHandlers(
    velmo(reference, 10, 5, fitness = slow, cluster = cl, progress = FALSE,
          monitor = function(state) if (state$generation == 1) {
            writeLines("sleep", flag)
            cat("waiting\n")
          }),
    warning = function(w) invokeRestart("muffleWarning")
  ), interrupt = function(i) NULL)
  cat("returned\n")
  # Where the second interrupt lands if velmo() has returned before it.
  tryCatch(Sys.sleep(2), interrupt = function(i) NULL)
  out$first <- if (!is.null(first)) list(first$stopped, first$generations)
  set.seed(2)
  out$fresh <- tryCatch(
    velmo(reference, 10, 2, fitness = quick, cluster = cl, progress = FALSE)$fitness,
    error = function(e) e
  )
  set.seed(2)
  out$serial <- velmo(reference, 10, 2, fitness = quick, progress = FALSE)$fitness

  options(velmo.cluster_min_work = 0, velmo.cluster_min_samples = 0)
  narrow <- matrix(runif(2000 * 2), 2000, 2)
  # 32 MB, far more than the sockets' buffers hold.
  big <- matrix(runif(2000 * 2000), 2000, 2000)
  prepared <- prepare_cluster(stuck, narrow)
  tools::pskill(pids[3], tools::SIGSTOP)
  cat("waiting\n")
  out$stuck <- tryCatch(evaluate_fitness(narrow, big, cluster = prepared),
                        interrupt = function(i) "interrupted")
  cat("returned\n")
  out$again <- tryCatch(prepare_cluster(stuck, narrow), error = function(e) e)
  out$release <- tryCatch(release_cluster(prepared), error = function(e) e)
  tools::pskill(pids[3], tools::SIGCONT)

  cat("waiting\n")
  out$own <- tryCatch(parallel::clusterEvalQ(busy, {
    Sys.sleep(2)
    42
  }), interrupt = function(i) "interrupted")
  cat("returned\n")
  out$stale <- tryCatch(evaluate_fitness(narrow, big[1:10, ], cluster = busy),
                        error = function(e) e)
  out
}

test_that("Ctrl-C returns at once and no later call gets a stale answer", {
  skip_child_processes()
  skip_if_not_installed("processx")
  child <- callr::r_bg(interrupted_cluster_session, libpath = .libPaths(),
                       stdout = "|", stderr = "2>&1")
  withr::defer(if (child$is_alive()) child$kill())
  # Lines are read as they come; `next_line()` waits for the next one that
  # matches, without losing any that arrived together with it.
  lines <- character()
  read <- 0
  next_line <- function(pattern, seconds = 60) {
    deadline <- Sys.time() + seconds
    repeat {
      fresh <- seq_along(lines) > read & grepl(pattern, lines)
      if (any(fresh)) {
        read <<- which(fresh)[1]
        return(TRUE)
      }
      if (!child$is_alive() || Sys.time() > deadline) return(FALSE)
      child$poll_io(200)
      lines <<- c(lines, child$read_output_lines())
    }
  }
  # In the first phase each worker sleeps a minute: a call that waited for
  # them would not return for that long.
  took <- numeric()
  for (signals in c(2, 1, 1)) {
    expect_true(next_line("^waiting$"), label = paste(lines, collapse = "\n"))
    Sys.sleep(1)
    sent <- Sys.time()
    for (k in seq_len(signals)) {
      child$interrupt()
      if (k < signals) Sys.sleep(0.3)
    }
    expect_true(next_line("^returned$", 30), label = paste(lines, collapse = "\n"))
    took <- c(took, as.double(Sys.time() - sent, units = "secs"))
  }
  child$wait(60000)
  out <- child$get_result()
  expect_true(all(took < 5), label = paste(format(took, digits = 2), collapse = ", "))

  if (!is.null(out$first)) expect_identical(out$first, list("interrupt", 1L))
  # Right, or refused: never the fitness of another population.
  if (is.numeric(out$fresh)) {
    expect_identical(out$fresh, out$serial)
  } else {
    expect_s3_class(out$fresh, "velmo_cluster_error")
    expect_match(conditionMessage(out$fresh), "out of step with this session.*start a new one")
  }
  expect_identical(out$stuck, "interrupted")
  expect_s3_class(out$again, "velmo_cluster_error")
  expect_match(conditionMessage(out$again), "out of step with this session", fixed = TRUE)
  expect_s3_class(out$release, "velmo_cluster")
  expect_identical(out$own, "interrupted")
  expect_s3_class(out$stale, "velmo_cluster_error")
  expect_match(conditionMessage(out$stale), "its answer belongs to an earlier request",
               fixed = TRUE)
})

test_that("every backend names an error in the fitness, with the generation, and keeps the run", {
  fitness <- flagged_fitness()
  fail_at_one <- function(state) if (state$generation == 1) raise_flag("fail")
  set.seed(6)
  serial <- velmo(reference, 6, 1, fitness = fitness, progress = FALSE)$fitness
  for (name in available_backends()) {
    cluster <- backends[[name]]()
    unlink(get("velmo_test_flag", envir = globalenv()))
    set.seed(6)
    error <- expect_error(
      velmo(reference, 6, 4, fitness = fitness, cluster = cluster, progress = FALSE,
            monitor = fail_at_one),
      class = "velmo_cluster_error", label = name
    )
    expect_s3_class(error, "velmo_error")
    expect_match(conditionMessage(error), paste0(
      "^Fitness evaluation failed in generation 2: (Worker [12] of 2 \\(host \"",
      this_host, "\", process [0-9]+\\)|Block 1 of [0-9]+ \\(rows 1 to [0-9]+(, on host \"",
      this_host, "\", process [0-9]+)?\\)) failed while computing fitness: no convergence ",
      "\\(and [0-9]+ more blocks? failed\\)[.]$"
    ), label = name)
    expect_identical(error$host, this_host, label = name)
    expect_identical(error$run$generations, 1L, label = name)
    # The backend is still usable, without a word about the blocks that
    # were given up.
    unlink(get("velmo_test_flag", envir = globalenv()))
    set.seed(6)
    again <- expect_silent(
      velmo(reference, 6, 1, fitness = fitness, cluster = cluster, progress = FALSE)
    )
    expect_identical(again$fitness, serial, label = name)
  }
})

test_that("a worker killed during a run on any backend loses no block: the run goes on as if uninterrupted", {
  fitness <- flagged_fitness()
  kill_at_one <- function(state) if (state$generation == 1) raise_flag("die")
  set.seed(9)
  whole <- velmo(reference, 6, 4, fitness = fitness, progress = FALSE)
  for (name in available_backends()) {
    unlink(paste0(get("velmo_test_flag", envir = globalenv()), c("", ".taken")))
    cluster <- backends[[name]]()
    set.seed(9)
    warning <- expect_warning(
      fit <- velmo(reference, 6, 4, fitness = fitness, cluster = cluster, progress = FALSE,
                   monitor = kill_at_one),
      class = "velmo_warning_cluster", label = name
    )
    expect_match(conditionMessage(warning), paste0(
      "^(Worker [12] of 2 \\(host \"", this_host, "\", process [0-9]+\\)|Block [0-9]+ of ",
      "[0-9]+ \\(rows [0-9]+ to [0-9]+\\)) was lost while computing fitness"), label = name)
    expect_no_match(conditionMessage(warning), "SIGPIPE|error: [0-9]+", label = name)
    expect_identical(fit[c("population", "fitness", "history", "seed_end")],
                     whole[c("population", "fitness", "history", "seed_end")], label = name)
    # The result counts the blocks that went again.
    expect_gte(fit$cluster_retries, 1L, label = name)
  }
  expect_identical(whole$cluster_retries, 0L)
})

test_that("a worker stopped during a run on any backend: the run goes on or stops with a classed error, within the timeout", {
  skip_on_os("windows")
  fitness <- flagged_fitness()
  flag <- get("velmo_test_flag", envir = globalenv())
  stop_at_one <- function(state) if (state$generation == 1) raise_flag("stop")
  set.seed(13)
  whole <- velmo(reference, 6, 3, fitness = fitness, progress = FALSE)
  for (name in available_backends()) {
    unlink(paste0(flag, c("", ".taken", ".pid")))
    cluster <- backends[[name]]()
    set.seed(13)
    started <- proc.time()[["elapsed"]]
    out <- tryCatch(
      withCallingHandlers(
        velmo(reference, 6, 3, fitness = fitness, cluster = cluster, progress = FALSE,
              timeout = 1, monitor = stop_at_one),
        velmo_warning_cluster = function(w) {
          expect_match(conditionMessage(w), "timeout of 1 seconds", label = name)
          invokeRestart("muffleWarning")
        },
        # The test's fitness reads its flag file while another worker may
        # rename it: future then sees a connection left open.
        FutureWarning = function(w) {
          if (grepl("connections", conditionMessage(w))) invokeRestart("muffleWarning")
        }
      ),
      velmo_error_cluster = function(e) e
    )
    took <- proc.time()[["elapsed"]] - started
    pid <- suppressWarnings(as.integer(readLines(paste0(flag, ".pid"))))
    tools::pskill(pid, tools::SIGKILL)
    expect_lt(took, 15, label = name)
    if (inherits(out, "error")) {
      # A mirai cluster without a dispatcher may hand the block back to the
      # stopped daemon each time.
      expect_match(conditionMessage(out), "timeout of 1 seconds", label = name)
      expect_identical(out$run$generations, 1L, label = name)
    } else {
      expect_identical(out[c("population", "fitness", "history", "seed_end")],
                       whole[c("population", "fitness", "history", "seed_end")], label = name)
      expect_gte(out$cluster_retries, 1L, label = name)
    }
  }
})

test_that("a cluster that cannot keep data between calls says so and what to do", {
  skip_if_not_installed("mirai", "2.0.0")
  skip_if_not_installed("future", "1.40.0")
  mirai_cluster <- local_mirai_cluster(1)
  for (cluster in list(mirai_cluster, "future")) {
    error <- expect_error(prepare_cluster(cluster, reference),
                          class = "velmo_cluster_kind_error")
    expect_match(conditionMessage(error), paste0(
      "so prepare_cluster\\(\\) cannot keep reference data or a function on its ",
      "workers between calls. Pass it as `cluster` to velmo\\(\\) or evaluate_fitness\\(\\)"
    ))
  }
  expect_match(conditionMessage(expect_error(prepare_cluster(mirai_cluster, reference))),
               "^A mirai cluster hands each request to whichever of its daemons takes it")
})

# Daemons that connect over TCP, as daemons on other hosts would, started
# here by hand as a user would start them there.
start_daemons <- function(url, n) {
  lapply(seq_len(n), function(i) {
    processx::process$new(
      file.path(R.home("bin"), "Rscript"),
      c("-e", sprintf("mirai::daemon('%s', dispatcher = FALSE, cleanup = FALSE)", url)),
      env = c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
    )
  })
}

free_port <- function() {
  for (port in sample(40000:60000, 50)) {
    socket <- tryCatch(serverSocket(port), error = function(e) NULL)
    if (!is.null(socket)) {
      close(socket)
      return(port)
    }
  }
  skip("no free port")
}

test_that("daemons over TCP give the serial run, one killed mid-run loses no block, and none left stops the run", {
  skip_if_not_installed("mirai", "2.0.0")
  skip_if_not_installed("processx")
  fitness <- flagged_fitness()
  unlink(get("velmo_test_flag", envir = globalenv()))
  set.seed(10)
  whole <- velmo(reference, 6, 4, fitness = fitness, progress = FALSE)
  tcp_cluster <- function() {
    url <- sprintf("tcp://127.0.0.1:%d", free_port())
    # It prints the commands that start the daemons.
    utils::capture.output(cl <- mirai::make_cluster(2, url = url))
    daemons <- start_daemons(url, 2)
    withr::defer(mirai::stop_cluster(cl), envir = parent.frame())
    withr::defer(lapply(daemons, function(d) d$kill()), envir = parent.frame())
    attr(cl, "velmo_test_daemons") <- daemons
    cl
  }
  cl <- tcp_cluster()
  set.seed(10)
  expect_identical(velmo(reference, 6, 4, fitness = fitness, cluster = cl,
                         progress = FALSE)[c("population", "fitness", "seed_end")],
                   whole[c("population", "fitness", "seed_end")])
  # A daemon killed mid-run: its block goes to the other.
  set.seed(10)
  warning <- expect_warning(
    fit <- velmo(reference, 6, 4, fitness = fitness, cluster = cl, progress = FALSE,
                 monitor = function(state) if (state$generation == 1) raise_flag("die")),
    class = "velmo_warning_cluster"
  )
  expect_match(conditionMessage(warning), paste0(
    "^Block [0-9]+ of [0-9]+ \\(rows [0-9]+ to [0-9]+\\) was lost while computing ",
    "fitness: the connection to its daemon was reset .*; the daemon on host \"",
    this_host, "\", process [0-9]+, is gone[.] It (and [0-9]+ more )?went to the cluster's daemons again, and ",
    "the run goes on[.]$"))
  expect_identical(fit[c("population", "fitness", "history", "seed_end")],
                   whole[c("population", "fitness", "history", "seed_end")])
  # With every daemon gone, the next run stops at once instead of waiting.
  lapply(attr(cl, "velmo_test_daemons"), function(d) d$kill())
  Sys.sleep(0.5)
  started <- proc.time()[["elapsed"]]
  error <- expect_error(velmo(reference, 6, 4, fitness = fitness, cluster = cl,
                              progress = FALSE, timeout = 1),
                        class = "velmo_cluster_error")
  expect_lt(proc.time()[["elapsed"]] - started, 10)
  expect_match(conditionMessage(error), "^The mirai cluster has no daemon connected")
})

test_that("Ctrl-C during a run on a mirai cluster returns at once and the cluster goes on", {
  skip_child_processes()
  skip_if_not_installed("mirai", "2.0.0")
  # A mirai cluster's daemons cannot be interrupted: the next run waits for
  # the blocks that were interrupted, then gets its own answers.
  out <- interrupt_backend("mirai", sleep = 4)
  expect_lt(out$took, 5)
  expect_identical(out$first, list("interrupt", 1L))
  expect_identical(out$again, out$serial)
})
