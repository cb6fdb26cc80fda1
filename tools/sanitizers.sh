#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer
# into a private temporary library (never in the tree), preloads the
# sanitizer runtime into R and runs the whole test suite, shared among one
# R process per core (velmo_test_workers in tools/common.sh; VELMO_JOBS=1
# for a single process). Fails on any sanitizer report or test failure.
#   bash tools/sanitizers.sh
# Only the package's own code is instrumented; R and Rcpp are not, so what
# is found is ours. R's allocator gives vectors longer than 16 doubles
# their own malloc block, so the tests use such sizes where a read past the
# end matters.
set -euo pipefail
root=$(cd "$(dirname "$0")/.."
       pwd)
cd "$root"
. tools/common.sh

cxx=${CXX:-g++}
asan=$("$cxx" -print-file-name=libasan.so)
ubsan=$("$cxx" -print-file-name=libubsan.so)
for so in "$asan" "$ubsan"; do
  [[ -e "$so" ]] || { echo "$cxx has no sanitizer runtime ($so)" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib="$work/lib"
reports="$work/reports"
mkdir -p "$reports"

# float-cast-overflow is not part of -fsanitize=undefined in GCC, but a
# double turned into an index is exactly what must never overflow here.
san="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer"
cat >"$work/Makevars" <<EOF
CXXFLAGS = -g -O2 $san
CXX11FLAGS = -g -O2 $san
CXX14FLAGS = -g -O2 $san
CXX17FLAGS = -g -O2 $san
LDFLAGS = $san
EOF
echo "== Building Velmo with $san"
# R cannot load the instrumented library without the preload, so the
# installer's own load test is left to the test run below.
bash tools/install.sh --lib "$lib" --makevars "$work/Makevars" --no-deps --verbose \
  -- --no-test-load >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}
so="$lib/Velmo/libs/Velmo.so"
# grep reads all of nm's output: with grep -q, nm can be killed by SIGPIPE
# once grep has seen a match, which pipefail turns into a failure.
symbols=$(nm -D "$so")
if ! grep -q "__asan_" <<<"$symbols" || ! grep -q "__ubsan_" <<<"$symbols"; then
  echo "the installed $so is not instrumented" >&2
  cat "$work/install.log"
  exit 1
fi

echo "== Running the test suite with the sanitizer runtime preloaded"
status=0
# R itself frees little at exit, so leak detection would only report R.
# Reports go to files as well as stderr so that none is missed.
# The preload is given to the R processes only, not to the tools that share
# the files out.
velmo_test_workers "$work" env \
  VELMO_CHECKER=sanitizers \
  R_LIBS="$lib${R_LIBS:+:$R_LIBS}" \
  LD_PRELOAD="$asan $ubsan" \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:exitcode=87:log_path=$reports/asan:${ASAN_OPTIONS:-}" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=88:log_path=$reports/ubsan:${UBSAN_OPTIONS:-}" \
  Rscript tools/testthat.R --queue || status=$?

echo
shopt -s nullglob
found=("$reports"/*)
if [[ ${#found[@]} -gt 0 || "$status" != 0 ]]; then
  for f in "${found[@]}"; do
    echo "---- $f"
    cat "$f"
  done
  echo "FAILED: ${#found[@]} sanitizer reports, R exit status $status"
  exit 1
fi
echo "ASan/UBSan: no reports, R exit status 0."
