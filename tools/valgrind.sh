#!/usr/bin/env bash
# Runs the whole test suite under valgrind memcheck and fails unless it
# reports no memory error and no definitely lost block.
#   bash tools/valgrind.sh            # installs this tree into a temporary library
#   bash tools/valgrind.sh LIBDIR     # uses the Velmo already installed in LIBDIR
# Extra valgrind options can be passed in VALGRIND_OPTS, for example
# VALGRIND_OPTS=--track-origins=yes to see where an uninitialised value came from.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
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

log="$work/valgrind.log"
# Child processes (cluster workers, interrupt tests) are not traced; their
# tests skip when VELMO_CHECKER is set.
export VELMO_CHECKER=valgrind
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
status=0
# shellcheck disable=SC2086
R --vanilla -s -d "valgrind --tool=memcheck --leak-check=full \
  --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  --error-exitcode=86 --num-callers=40 \
  --suppressions=$root/tools/valgrind-r.supp --log-file=$log ${VALGRIND_OPTS:-}" \
  -f tools/testthat.R || status=$?

echo
echo "valgrind memcheck on the test suite:"
grep -E "ERROR SUMMARY|definitely lost|indirectly lost" "$log" || true
errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$log" | tr -d , | tail -1)
lost=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$log" | tr -d , | tail -1)
if [[ -z "$errors" ]]; then
  echo "valgrind wrote no summary (R exited with status $status)" >&2
  tail -50 "$log" >&2
  exit 1
fi
# Without any definitely lost block valgrind prints no LEAK SUMMARY line.
lost=${lost:-0}
package_frames=$(grep -c -E "Velmo\.so|/src/[a-z_]+\.(cpp|h):" "$log" || true)
if [[ "$errors" != 0 || "$lost" != 0 || "$status" != 0 ]]; then
  echo
  echo "FAILED: $errors errors, $lost bytes definitely lost, R exit status $status;"
  echo "$package_frames stack frames in the package's code. Full log:"
  cat "$log"
  exit 1
fi
echo "valgrind: 0 errors, 0 bytes definitely lost."
