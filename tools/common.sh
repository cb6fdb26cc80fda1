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
# velmo_system_tools    installs (tools/apt.sh) the system tools R CMD
#                       check uses and this machine lacks, unless
#                       VELMO_SYSTEM_TOOLS=no; see its comment below.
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

# The system tools of R CMD check --as-cran, each tested for as the check
# needs it. The PDF manual needs pdflatex with the LaTeX packages R's Rd.sty
# loads; texlive-latex-base with the recommended fonts (about 45 MB, under
# a minute) is enough. HTML Tidy validates the HTML manual. --as-cran
# checks the size of the PDFs in inst/doc, where the built vignette goes,
# with qpdf (under 1 MB), and renders NEWS.md with pandoc to check it.
have_latex() {
  pdflatex --version >/dev/null 2>&1 &&
    kpsewhich article.cls hyperref.sty amsmath.sty longtable.sty 2>/dev/null | [ "$(wc -l)" -eq 4 ]
}
have_tidy() { tidy --version 2>/dev/null | grep -q "^HTML Tidy"; }
have_qpdf() { qpdf --version >/dev/null 2>&1; }
have_pandoc() { command -v pandoc >/dev/null 2>&1; }

# Installs the missing ones (from Debian, when we are root) before any
# build or test starts, so that no test run waits for apt. A tool that
# cannot be had is not an error: tools/test.sh checks without it.
velmo_system_tools() {
  local tools=()
  have_latex || tools+=(texlive-latex-base texlive-fonts-recommended)
  have_tidy || tools+=(tidy)
  have_qpdf || tools+=(qpdf)
  have_pandoc || tools+=(pandoc)
  [ ${#tools[@]} -gt 0 ] || return 0
  [ "${VELMO_SYSTEM_TOOLS:-yes}" != no ] || return 0
  echo "Installing ${tools[*]}"
  bash "$velmo_root/tools/apt.sh" "${tools[@]}" || echo "Checking without ${tools[*]}."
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
