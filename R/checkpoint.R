# Checkpoint files: where they go, who writes them, and how a write can never
# replace a good checkpoint with a bad one.
#
# A checkpoint is written to a temporary file beside it and renamed over it,
# which within one directory replaces the file in one step. The rename only
# happens once the temporary file is known to hold exactly the bytes meant
# for it: a full disk is often reported only as a warning when the file is
# closed, and then only a read-back shows that the file is short. A
# temporary file is named after its checkpoint and the process writing it,
# so a run that starts can remove those that killed processes left behind.
# A lock file beside the checkpoint names the process of the run that holds
# it (its PID, its host and, where the process table says it, when it
# started and in which boot), so that two runs cannot write one checkpoint
# in turns, and a process that merely got the PID of a dead run later is
# not taken for it.

# The checkpoint path as an absolute path, checked before any work is done:
# a relative path would follow a setwd() made during the run, and a path
# that cannot be written would otherwise fail `checkpoint_every`
# generations later.
checkpoint_path <- function(x, arg = "checkpoint") {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !nzchar(x)) {
    abort_arg(arg, "`NULL` or a single file path", x)
  }
  check_directory <- function(dir) {
    if (!dir.exists(dir)) {
      velmo_abort(sprintf(
        "`%s` must be a path in an existing directory; \"%s\" does not exist.",
        arg, dir), "argument")
    }
  }
  dir <- dirname(path.expand(x))
  check_directory(dir)
  path <- file.path(normalizePath(dir, mustWork = TRUE), basename(x))
  # A checkpoint that is a symbolic link is written where it points: the
  # rename that replaces the file would otherwise replace the link.
  path <- link_target(path)
  check_directory(dirname(path))
  if (dir.exists(path)) {
    checkpoint_abort(sprintf(paste0(
      "`%s` must be the path of a file, but \"%s\" is a directory. Give a ",
      "file name in it, e.g. \"%s\"."), arg, path, file.path(path, "run.rds")))
  }
  # Trying is the only reliable test: file.access() reports a read-only
  # file system as writable to root, and a directory's mode says nothing
  # about the mount.
  probe <- checkpoint_temporary(path)
  made <- suppressWarnings(tryCatch({
    con <- file(probe, "wb")
    writeBin(as.raw(0L), con)
    close(con)
    file.exists(probe)
  }, error = function(e) FALSE))
  unlink(probe)
  if (!made) {
    checkpoint_abort(sprintf(paste0(
      "`%s` cannot be written: no file can be created in \"%s\" (is the ",
      "directory read-only, on a read-only file system, or full?). Choose a ",
      "directory you can write to."), arg, dirname(path)))
  }
  path
}

# The file a chain of symbolic links ends at (the path itself if it is
# none), as an absolute path.
link_target <- function(path) {
  for (hop in 1:40) {
    target <- Sys.readlink(path)
    if (is.na(target) || !nzchar(target)) return(path)
    if (!startsWith(target, "/") && !grepl("^[A-Za-z]:", target)) {
      target <- file.path(dirname(path), target)
    }
    dir <- dirname(target)
    if (dir.exists(dir)) dir <- normalizePath(dir, mustWork = TRUE)
    path <- file.path(dir, basename(target))
  }
  path
}

checkpoint_abort <- function(message, parent = NULL) {
  velmo_abort(message, "checkpoint", parent = parent)
}

# ".<name>.<pid>@<host>.<random>.tmp" beside the checkpoint. The random part
# comes from tempfile(), which draws from no generator the run uses. A long
# name is shortened, so that the temporary name stays within the 255 bytes
# a file name may have.
checkpoint_temporary <- function(path) {
  tag <- basename(tempfile(""))
  file.path(dirname(path), sprintf(".%s.%d@%s.%s.tmp", short_name(path),
                                   Sys.getpid(), host_tag(), tag))
}

# The checkpoint's file name, or for a long one its first bytes and a digest
# of the whole, which tells apart long names that start alike.
short_name <- function(path, bytes = 100L) {
  name <- basename(path)
  if (nchar(name, "bytes") <= bytes) return(name)
  sum <- substr(digest_value(name), 1L, 12L)
  kept <- substr(name, 1L, bytes - 13L)
  while (nchar(kept, "bytes") > bytes - 13L) kept <- substr(kept, 1L, nchar(kept) - 1L)
  paste0(kept, "~", sum)
}

# The lock file beside the checkpoint: "<name>.lock", shortened as the
# temporary names are where that would pass 255 bytes.
lock_path <- function(path) {
  name <- basename(path)
  if (nchar(name, "bytes") > 250L) name <- short_name(path)
  file.path(dirname(path), paste0(name, ".lock"))
}

host_tag <- function() gsub("[^A-Za-z0-9-]", "-", Sys.info()[["nodename"]])

# Temporary files of this checkpoint whose process is gone: written on this
# host by a process that no longer runs, or in the form earlier versions
# wrote (".<name>-<hex>", from tempfile()) and left alone for a minute.
stale_temporaries <- function(path) {
  dir <- dirname(path)
  name <- short_name(path)
  files <- list.files(dir, all.files = TRUE, no.. = TRUE)
  files <- files[startsWith(files, paste0(".", name))]
  if (length(files) == 0L) return(character())
  rest <- substring(files, nchar(name) + 2L)
  ours <- regmatches(rest, regexec("^\\.([0-9]+)@([A-Za-z0-9-]+)\\.[^.]+\\.tmp$", rest))
  stale <- vapply(ours, function(m) {
    length(m) == 3L && m[3] == host_tag() && !process_alive(as.integer(m[2]))
  }, logical(1))
  legacy <- grepl("^-[0-9a-f]+$", rest)
  if (any(legacy)) {
    age <- as.double(Sys.time()) - as.double(file.mtime(file.path(dir, files)))
    legacy <- legacy & !is.na(age) & age > 60
  }
  file.path(dir, files[stale | legacy])
}

process_alive <- function(pid) {
  if (is.na(pid)) return(FALSE)
  if (pid == Sys.getpid()) return(TRUE)
  if (.Platform$OS.type != "unix") return(TRUE)
  isTRUE(tools::pskill(pid, 0L)) && !process_gone(pid)
}

# Claims the checkpoint for this run: refuses one held by a live run,
# removes what dead ones left, and returns the lock to release at the end
# (NULL without a checkpoint).
claim_checkpoint <- function(path) {
  if (is.null(path)) return(NULL)
  lock <- lock_path(path)
  suspendInterrupts({
    if (!take_lock(lock)) {
      holder <- read_lock(lock)
      live <- lock_is_live(holder, path)
      if (live && !identical(holder$host, host_tag())) {
        checkpoint_abort(sprintf(paste0(
          "The checkpoint \"%s\" is locked by process %s on another host, ",
          "\"%s\" (as its lock file \"%s\" says), which this host cannot ",
          "check. Give this run another `checkpoint`, or wait for that run ",
          "to end. If no run there still writes it (a container that ",
          "restarted under another host name, say), take the lock over with ",
          "options(velmo.take_over_lock = \"%s\") and start the run again."),
          path, holder$pid, holder$host, lock, path))
      }
      if (live) {
        checkpoint_abort(sprintf(paste0(
          "The checkpoint \"%s\" is in use by another run (process %s on ",
          "host \"%s\", as its lock file \"%s\" says). Give this run another ",
          "`checkpoint`, or wait for that run to end; if that process is ",
          "gone, delete the lock file."),
          path, holder$pid, holder$host, lock))
      }
      unlink(lock)
      if (!take_lock(lock)) {
        checkpoint_abort(sprintf(paste0(
          "The lock file \"%s\" of the checkpoint could not be created; ",
          "another run may have taken it just now."), lock))
      }
    }
    locks$held <- c(locks$held, path)
  })
  unlink(stale_temporaries(path))
  lock
}

release_checkpoint <- function(lock) {
  if (is.null(lock)) return(invisible())
  suspendInterrupts({
    held <- match(lock, vapply(locks$held, lock_path, ""))
    if (!is.na(held)) {
      locks$held <- locks$held[-held]
      holder <- read_lock(lock)
      if (identical(holder$pid, Sys.getpid()) && identical(holder$host, host_tag()) &&
          identical(holder$start, process_start(Sys.getpid()))) {
        unlink(lock)
      }
    }
  })
  invisible()
}

# Paths locked by runs of this session, which a nested run (from a monitor,
# say) must not take over although the lock names this very process.
locks <- new.env(parent = emptyenv())
locks$held <- character()

# Created whole under a temporary name and linked into place, which fails
# if the lock exists: of two runs starting at once, one gets it. FALSE if
# the lock exists; a lock that cannot be written at all is an error.
take_lock <- function(lock) {
  temporary <- checkpoint_temporary(lock)
  on.exit(unlink(temporary), add = TRUE)
  failed <- tryCatch(
    withCallingHandlers({
      writeLines(lock_line(), temporary)
      if (!identical(file.size(temporary), nchar(readLines(temporary)) + 1)) {
        stop("it was not written whole", call. = FALSE)
      }
      NULL
    }, warning = function(w) stop(conditionMessage(w), call. = FALSE)),
    error = function(e) conditionMessage(e)
  )
  if (!is.null(failed)) {
    checkpoint_abort(sprintf(paste0(
      "The lock file \"%s\" that keeps other runs off the checkpoint could ",
      "not be written (%s). %s or choose another `checkpoint`."),
      lock, sub("[.]?$", "", failed), write_advice(lock, failed)))
  }
  suppressWarnings(file.link(temporary, lock)) ||
    (!file.exists(lock) && file.rename(temporary, lock))
}

# "<pid> <host> <start> <boot>": the process's start time in clock ticks
# since boot and the boot's id, "-" where the system does not say them.
lock_line <- function() {
  pid <- Sys.getpid()
  paste(pid, host_tag(), process_start(pid) %|NA|% "-", boot_id() %|NA|% "-")
}

`%|NA|%` <- function(x, y) if (is.na(x)) y else x

# What to do about a file that could not be written, by the cause the
# system reported or the directory shows: free space only for a full disk
# (or a write that stopped short, which is how a full disk often shows),
# never for a directory that is gone, read-only or a lack of memory.
write_advice <- function(path, message) {
  directory <- dirname(path)
  if (!dir.exists(directory)) {
    return(sprintf("Create its directory \"%s\" again (it no longer exists)", directory))
  }
  if (grepl("cannot allocate|memory", message, ignore.case = TRUE)) {
    return("Free some memory (R ran out of it)")
  }
  if (grepl("read-only", message, ignore.case = TRUE) ||
      file.access(directory, 2L) != 0L) {
    return(sprintf("Make its directory \"%s\" writable (it is read-only)", directory))
  }
  if (grepl("permission denied", message, ignore.case = TRUE)) {
    return("Make the file and its directory writable (permission was denied)")
  }
  if (grepl("no space|disk quota|reached the disk|not written whole", message, ignore.case = TRUE)) {
    return("Free space on its file system")
  }
  "Check that its directory exists, can be written and has free space,"
}

read_lock <- function(lock) {
  text <- suppressWarnings(tryCatch(readLines(lock, n = 1L, warn = FALSE),
                                    error = function(e) character()))
  parts <- strsplit(text[1], " ", fixed = TRUE)[[1]]
  field <- function(i) if (length(parts) >= i && parts[i] != "-") parts[i] else NA_character_
  list(pid = suppressWarnings(as.integer(parts[1])), host = field(2L),
       start = field(3L), boot = field(4L))
}

# When a process started, in clock ticks since boot (field 22 of
# /proc/<pid>/stat); NA where the system does not say.
process_start <- function(pid) {
  fields <- process_stat(pid)
  if (length(fields) < 20L || !grepl("^[0-9]+$", fields[20])) return(NA_character_)
  fields[20]
}

# The fields of /proc/<pid>/stat after the command name, which is in
# parentheses and may hold spaces of its own (the first is the state);
# none where the system has no such file.
process_stat <- function(pid) {
  stat <- sprintf("/proc/%d/stat", as.integer(pid))
  line <- suppressWarnings(tryCatch(readLines(stat, n = 1L, warn = FALSE),
                                    error = function(e) character()))
  if (length(line) != 1L) return(character())
  strsplit(sub("^.*\\) ", "", line), " ", fixed = TRUE)[[1]]
}

boot_id <- function() {
  id <- suppressWarnings(tryCatch(
    readLines("/proc/sys/kernel/random/boot_id", n = 1L, warn = FALSE),
    error = function(e) character()))
  if (length(id) == 1L && grepl("^[0-9a-f-]+$", id)) id else NA_character_
}

# A lock of another host cannot be checked, so it counts as live unless the
# user took it over (the option velmo.take_over_lock, TRUE or the
# checkpoint's path). On this host, a lock of another boot, or of a process
# that started at another time than the one with its PID now, is a dead
# run's; where the system does not say when processes started, a live PID
# counts as the run's.
lock_is_live <- function(holder, path) {
  if (is.na(holder$pid) || is.na(holder$host)) return(FALSE)
  if (!identical(holder$host, host_tag())) {
    take <- getOption("velmo.take_over_lock")
    return(!(isTRUE(take) || (is.character(take) && path %in% take)))
  }
  if (!is.na(holder$boot) && !identical(holder$boot, boot_id() %|NA|% holder$boot)) {
    return(FALSE)
  }
  if (!is.na(holder$start)) {
    now <- process_start(holder$pid)
    if (!is.na(now) && !identical(now, holder$start)) return(FALSE)
  }
  if (holder$pid == Sys.getpid()) return(path %in% locks$held)
  process_alive(holder$pid)
}

# Writes `run` so that `path` always holds a complete run: a reader, or a
# process killed in the middle of the write, sees the previous file or the
# new one, never part of one. `save(run, file)` writes the file and returns
# the bytes it meant to write (or NULL, and the file must then read back
# as an R object); any warning on the way is an error. Uncompressed, a
# checkpoint costs little more than the memory it copies.
write_checkpoint <- function(run, path, save = save_run) {
  temporary <- checkpoint_temporary(path)
  on.exit(if (file.exists(temporary)) unlink(temporary), add = TRUE)
  failure <- tryCatch(
    withCallingHandlers({
      expected <- save(run, temporary)
      check_written(temporary, expected)
    }, warning = function(w) stop(conditionMessage(w), call. = FALSE)),
    error = function(e) e
  )
  if (!is.null(failure)) {
    checkpoint_abort(sprintf(paste0(
      "The checkpoint \"%s\" could not be written (%s); the previous ",
      "checkpoint, if any, is kept as it was. %s or choose another ",
      "`checkpoint`, then resume from the run this error carries."),
      path, sub("[.]?$", "", conditionMessage(failure)),
      write_advice(path, conditionMessage(failure))), failure)
  }
  if (!file.rename(temporary, path)) {
    checkpoint_abort(sprintf(paste0(
      "The checkpoint \"%s\" could not be replaced by the file just written; ",
      "the previous one, if any, is kept as it was."), path))
  }
  invisible(path)
}

save_run <- function(run, file) {
  bytes <- serialize(run, NULL, xdr = TRUE)
  con <- file(file, "wb")
  on.exit(close(con))
  writeBin(bytes, con)
  on.exit()
  close(con)
  bytes
}

check_written <- function(file, expected) {
  size <- file.size(file)
  if (is.null(expected)) {
    readRDS(file)
    return(NULL)
  }
  if (is.na(size) || size != length(expected)) {
    stop(sprintf("%s of %s bytes reached the disk",
                 format(if (is.na(size)) 0 else size, big.mark = ","),
                 format(length(expected), big.mark = ",")), call. = FALSE)
  }
  if (!identical(readBin(file, "raw", length(expected) + 1L), expected)) {
    stop("the file read back differs from what was written", call. = FALSE)
  }
  NULL
}
