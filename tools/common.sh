# Sourced by the scripts in tools/ and by .ci/run: the settings they share,
# so that a whole CI run and a single script behave alike.
#
# VELMO_JOBS  how many jobs to run side by side: the caller's, else the N
#             of a -jN in the caller's MAKEFLAGS, else one per core this
#             process may use (nproc honours taskset and cgroup CPU limits).
#             Test workers and install.packages() use it.
# MAKEFLAGS   -j$VELMO_JOBS unless the caller set MAKEFLAGS; exported, so
#             every R CMD INSTALL, build and check compiles with it. On a
#             shared machine set either, e.g. MAKEFLAGS=-j4.
#
# velmo_deps PURPOSE    Rscript tools/deps.R PURPOSE (run or check), unless
#                       VELMO_DEPS_CHECKED says this run has done it already
#                       (.ci/run exports VELMO_DEPS_CHECKED=check, which
#                       covers run as well).
# velmo_test_workers DIR COMMAND...
#                       runs the whole test suite in VELMO_JOBS processes;
#                       see its comment below.
# These are functions and variables only: sourcing changes no option of the
# calling shell.

if [ -z "${VELMO_JOBS:-}" ]; then
  if [[ " ${MAKEFLAGS:-}" =~ [[:space:]]-?j[[:space:]]*([0-9]+) ]]; then
    VELMO_JOBS=${BASH_REMATCH[1]}
  else
    VELMO_JOBS=$(nproc 2>/dev/null || echo 2)
  fi
fi
export VELMO_JOBS
export MAKEFLAGS="${MAKEFLAGS:--j$VELMO_JOBS}"

velmo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

velmo_deps() {
  case "${VELMO_DEPS_CHECKED:-}:$1" in
    check:check | check:run | run:run) return 0 ;;
  esac
  (cd "$velmo_root" && Rscript tools/deps.R "$1")
}

# velmo_test_workers DIR COMMAND...
# Runs every test file once, shared out among VELMO_JOBS copies of COMMAND,
# each started with the queue directory DIR/queue as its last argument
# (COMMAND runs tools/testthat.R --queue, directly or under a checker). A
# worker takes the next file as soon as it is done with one, longest first:
# the seconds each file took in an earlier run of the suite are read from
# the file named by VELMO_TEST_TIMES where it exists, and written there
# afterwards; files with no such figure go first, by size. Each worker's
# output is kept in DIR/worker-N.log and shown, whole, once all are done;
# then the line "N passed, M failed" for the whole suite. Returns non-zero
# if a worker failed or a test did.
velmo_test_workers() {
  local dir=$1 queue i status=0 passed=0 failed=0 line n f
  shift
  queue="$dir/queue"
  mkdir -p "$queue/todo" "$queue/taken" "$queue/times"
  local times=${VELMO_TEST_TIMES:-}
  # Order: known seconds (or, unknown, a size far above any), longest first.
  n=0
  for f in "$velmo_root"/tests/testthat/test-*.R; do
    local name secs
    name=$(basename "$f" .R)
    name=${name#test-}
    secs=""
    if [ -n "$times" ] && [ -f "$times" ]; then
      secs=$(awk -v n="$name" '$1 == n {s = $2} END {if (s != "") print s}' "$times")
    fi
    if [ -z "$secs" ]; then
      secs=$((1000000 + $(wc -c <"$f")))
    fi
    echo "$secs $name"
  done | sort -k1,1gr | while read -r _ name; do
    n=$((n + 1))
    : >"$queue/todo/$(printf '%04d' "$n")-$name"
  done
  local pids=()
  for i in $(seq 1 "$VELMO_JOBS"); do
    "$@" "$queue" >"$dir/worker-$i.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || status=1
  done
  for i in $(seq 1 "$VELMO_JOBS"); do
    echo "-- test worker $i of $VELMO_JOBS"
    cat "$dir/worker-$i.log"
    line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$dir/worker-$i.log" | tail -n 1 || true)
    if [ -z "$line" ]; then
      failed=$((failed + 1))
      status=1
      continue
    fi
    passed=$((passed + ${line%% passed*}))
    line=${line#*passed, }
    failed=$((failed + ${line%% failed}))
  done
  if [ -n "$(ls -A "$queue/todo")" ]; then
    echo "Test files that no worker ran: $(ls "$queue/todo" | sed 's/^[0-9]*-//' | tr '\n' ' ')"
    failed=$((failed + 1))
    status=1
  fi
  if [ -n "$times" ]; then
    cat "$queue"/times/* >"$times" 2>/dev/null || true
  fi
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ] || status=1
  return "$status"
}
