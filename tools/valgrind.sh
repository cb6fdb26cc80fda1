#!/usr/bin/env bash
# Runs the whole test suite under valgrind memcheck and fails unless it
# reports no memory error and no definitely lost block. Valgrind runs one
# thread at a time, so the suite is shared among one R process under
# valgrind per core (velmo_test_workers in tools/common.sh; VELMO_JOBS=1 for
# a single process), each with its own log; every log must be clean.
#   bash tools/valgrind.sh            # installs this tree into a temporary library
#   bash tools/valgrind.sh LIBDIR     # uses the Velmo already installed in LIBDIR
# Extra valgrind options can be passed in VALGRIND_OPTS, for example
# VALGRIND_OPTS=--track-origins=yes to see where an uninitialised value came from.
# Each test file's seconds under valgrind are shown in the workers' output.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. tools/common.sh
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [[ $# -ge 1 ]]; then
  lib=$(cd "$1" && pwd)
else
  lib="$work/lib"
  bash tools/install.sh --lib "$lib" --no-deps --verbose >"$work/install.log" 2>&1 || {
    cat "$work/install.log"
    exit 1
  }
fi
[[ -d "$lib/Velmo" ]] || { echo "no Velmo installed in $lib" >&2; exit 2; }

# Child processes (cluster workers, interrupt tests) are not traced; their
# tests skip when VELMO_CHECKER is set.
export VELMO_CHECKER=valgrind
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
status=0
# shellcheck disable=SC2086
velmo_test_workers "$work" R --vanilla -s -d "valgrind --tool=memcheck --leak-check=full \
  --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  --error-exitcode=86 --num-callers=40 \
  --suppressions=$root/tools/valgrind-r.supp --log-file=$work/valgrind-%p.log ${VALGRIND_OPTS:-}" \
  -f tools/testthat.R --args --queue || status=$?

echo
echo "valgrind memcheck on the test suite:"
shopt -s nullglob
logs=("$work"/valgrind-*.log)
errors=0
lost=0
bad=()
workers=0
for log in "${logs[@]}"; do
  # A process the tests fork (system(), say) gets a log of its own, which
  # ends after the heading, without a summary, once it runs another
  # program, untraced. Any other line in it is looked at.
  parent=$(sed -n 's/^==[0-9]*== Parent PID: \([0-9]*\)$/\1/p' "$log" | head -n 1)
  if [[ -n "$parent" && -e "$work/valgrind-$parent.log" ]]; then
    if ! grep -vqE '^==[0-9]+== (Memcheck,|Copyright|Using Valgrind|Command: |Parent PID: |$)' "$log"; then
      continue
    fi
  else
    workers=$((workers + 1))
  fi
  grep -E "ERROR SUMMARY|definitely lost|indirectly lost" "$log" | sed "s|^|$(basename "$log"): |" || true
  e=$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$log" | tr -d , | tail -1)
  # Without any definitely lost block valgrind prints no LEAK SUMMARY line.
  l=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$log" | tr -d , | tail -1)
  if [[ -z "$e" ]]; then
    echo "valgrind wrote no summary in $log" >&2
    tail -50 "$log" >&2
    bad+=("$log")
    continue
  fi
  errors=$((errors + e))
  lost=$((lost + ${l:-0}))
  [[ "$e" = 0 && "${l:-0}" = 0 ]] || bad+=("$log")
done
if [[ "$workers" -ne "$VELMO_JOBS" ]]; then
  echo "expected a valgrind log from each of $VELMO_JOBS workers, found $workers" >&2
  status=1
fi
package_frames=$(cat "${logs[@]}" /dev/null | grep -c -E "Velmo\.so|/src/[a-z_]+\.(cpp|h):" || true)
if [[ "$errors" != 0 || "$lost" != 0 || "$status" != 0 || ${#bad[@]} -gt 0 ]]; then
  echo
  echo "FAILED: $errors errors, $lost bytes definitely lost, test workers' status $status;"
  echo "$package_frames stack frames in the package's code. Full logs:"
  for log in "${bad[@]}"; do
    echo "---- $log"
    cat "$log"
  done
  exit 1
fi
echo "valgrind: 0 errors, 0 bytes definitely lost."
