#!/usr/bin/env bash
# Shows that fitness keeps its bits when the compiler is allowed to fuse
# multiply-adds. Builds the package, in throwaway libraries, with the
# target's fused multiply-add enabled and contraction allowed across
# statements; checks that no operator object contains a fused instruction
# (on x86-64 including the fitness kernel's AVX-512F path, which is checked
# to be there); runs the fitness and selection exactness tests against that
# build; and shows with std::fma that a fused computation of the same sums
# gives different bits on the fixtures those tests use. On x86-64 two more
# builds run the exactness tests on the fitness paths this CPU would not
# take: -DVELMO_WIDE_AS_AVX2 (the wide path's code, groups of eight lanes,
# built for AVX2) and -DVELMO_NO_CLONES (the portable path only).
#   bash tools/check-fma.sh             the check
#   bash tools/check-fma.sh --control   also builds a copy whose contraction
#                                       pragmas are removed, which must fuse
#                                       and fail the tests
#   CHECK_CXX=clang++-14 bash tools/check-fma.sh   with another C++ compiler
# Exit status 0: shown; 1: fused instructions or failed tests; 2: this CPU
# or compiler cannot show anything. The probe and the fused sums are in
# tools/fma/; the tests run through tools/testthat.R.
# The builds use one make job per core (MAKEFLAGS, tools/common.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/common.sh"
control=false
[ "${1:-}" = "--control" ] && control=true

case "$(uname -m)" in
  x86_64)
    if ! grep -qw fma /proc/cpuinfo; then
      echo "check-fma: this CPU has no FMA unit, so a build using it cannot run here." >&2
      exit 2
    fi
    arch_flags="-march=haswell"
    fused='vfn?m(add|sub)[0-9]*[ps][sd]' ;;
  aarch64 | arm64)
    arch_flags=""
    fused='\bfn?m(add|sub)\b|\bfml[as]\b' ;;
  *)
    echo "check-fma: no fused-instruction pattern for $(uname -m)." >&2
    exit 2 ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cxx=${CHECK_CXX:-$(R CMD config CXX)}

# A user Makevars adding FLAGS to every C++ standard's flags (and, with
# CHECK_CXX, switching the compiler).
write_makevars() {
  local file=$1 flags=$2 v
  : >"$file"
  for v in CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS CXX20FLAGS; do
    echo "$v += $flags" >>"$file"
  done
  if [ -n "${CHECK_CXX:-}" ]; then
    for v in CXX11 CXX14 CXX17 CXX20; do echo "$v = $CHECK_CXX" >>"$file"; done
    echo "CXX = $CHECK_CXX -std=gnu++14" >>"$file"
    echo "SHLIB_CXXLD = $CHECK_CXX" >>"$file"
  fi
}

count_fused() {
  objdump -d --no-show-raw-insn "$1" | grep -Ec "$fused" || true
}

# Fuses a plain a * b + c in a throwaway shared library built with FLAGS,
# and prints how many fused instructions that produced.
probe() {
  local dir
  dir=$(mktemp -d -p "$work")
  cp "$root/tools/fma/probe.cpp" "$dir/probe.cpp"
  write_makevars "$dir/Makevars" "$1"
  (cd "$dir" && R_MAKEVARS_USER="$dir/Makevars" R CMD SHLIB -o probe.so probe.cpp \
    >build.log 2>&1) || return 1
  count_fused "$dir/probe.o"
}

# gcc honours the optimize pragma even under -ffp-contract=fast. clang's
# "fast" disregards every contraction pragma by definition (a build that asks
# for that cannot be overruled from the source), so for clang the check uses
# the most aggressive mode that honours them: "fast-honor-pragmas" where the
# compiler has it, else its default "on" (which fuses only within one
# statement; the kernel rounds each product in a statement of its own).
if $cxx --version 2>/dev/null | grep -qi clang; then
  contract="-ffp-contract=on"
  if probe "$arch_flags -ffp-contract=fast-honor-pragmas" >/dev/null 2>&1; then
    contract="-ffp-contract=fast-honor-pragmas"
  fi
else
  contract="-ffp-contract=fast"
fi
flags="$arch_flags $contract"

# Positive control: the flags must make the compiler fuse a plain a * b + c,
# or a count of zero below would prove nothing.
fused_probe=$(probe "$flags") || { echo "check-fma: cannot build with $flags" >&2; exit 1; }
echo "compiler: $cxx; flags: $flags"
echo "fused instructions in a plain a * b + c loop built with them: $fused_probe"
if [ "$fused_probe" -eq 0 ]; then
  echo "check-fma: these flags do not make the compiler fuse; nothing is shown." >&2
  exit 1
fi

# Builds the tree with FLAGS (optionally from a copy with the pragmas
# stripped, which installs itself) into DIR/lib, keeping the objects under
# DIR/Velmo/src.
build() {
  local dir=$1 flags=$2 strip=$3 tree=$root
  mkdir -p "$dir"
  if [ "$strip" = yes ]; then
    tree="$dir/stripped"
    mkdir -p "$tree"
    tar -C "$root" --exclude=.git -cf - . | tar -C "$tree" -xf -
    sed -i -E '/#pragma (clang fp contract|GCC optimize)/d' "$tree/src/velmo.h"
  fi
  write_makevars "$dir/Makevars" "$flags"
  bash "$tree/tools/install.sh" --lib "$dir/lib" --makevars "$dir/Makevars" \
    --build-dir "$dir" --no-deps --verbose >"$dir/install.log" 2>&1 || {
    cat "$dir/install.log"; exit 1; }
  grep -q -- "$flags" "$dir/install.log" || {
    echo "check-fma: the build did not use the flags." >&2; exit 1; }
}

report_objects() {
  local dir=$1 total=0 n obj
  for obj in "$dir"/Velmo/src/*.o; do
    n=$(count_fused "$obj")
    printf '  %-28s %s\n' "$(basename "$obj")" "$n"
    total=$((total + n))
  done
  echo "$total" >"$dir/fused-total"
}

# Instructions on 512-bit registers in the fitness object: the wide path,
# which a count of no fused instructions must have covered.
count_wide() {
  objdump -d --no-show-raw-insn "$1/Velmo/src/evaluate_fitness.o" | grep -c '%zmm' || true
}

# The exactness tests of fitness and selection against the build in LIB,
# which must be the one tested. Shows the installation tested, each file's
# counts and the summary, and the whole output if a test failed, unless
# failures are EXPECTED.
run_tests() {
  local lib=$1 expected=${2:-} log status=0
  log=$(mktemp -p "$work")
  R_LIBS="$lib" Rscript tools/testthat.R '^(evaluate_fitness|selection)$' >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] && [ -z "$expected" ]; then
    sed 's/^/  /' "$log"
  else
    grep -E '^Testing |^[^ ]+ \|[ 0-9]+\| [a-z_]+|passed, [0-9]+ failed$' "$log" |
      sed 's/^/  /' || true
  fi
  if ! head -n 1 "$log" | grep -qF "in $lib"; then
    echo "check-fma: the tests did not run against $lib." >&2
    return 1
  fi
  return "$status"
}

cd "$root"
echo "building with contraction allowed ..."
build "$work/fma" "$flags" no
echo "fused instructions per object:"
report_objects "$work/fma"
status=0
if [ "$(cat "$work/fma/fused-total")" -ne 0 ]; then
  echo "check-fma: the operators contain fused multiply-adds." >&2
  status=1
fi
if [ "$(uname -m)" = x86_64 ]; then
  wide=$(count_wide "$work/fma")
  echo "instructions on 512-bit registers in evaluate_fitness.o (the AVX-512F path): $wide"
  if [ "$wide" -eq 0 ]; then
    echo "check-fma: no AVX-512F path in the fitness object; it was not checked." >&2
    status=1
  fi
fi
echo "exactness tests against this build:"
run_tests "$work/fma/lib" || status=1

if [ "$(uname -m)" = x86_64 ]; then
  for variant in VELMO_WIDE_AS_AVX2 VELMO_NO_CLONES; do
    echo "building with contraction allowed and -D$variant ..."
    build "$work/$variant" "$flags -D$variant" no
    report_objects "$work/$variant" >/dev/null
    echo "  fused instructions: $(cat "$work/$variant/fused-total")"
    if [ "$(cat "$work/$variant/fused-total")" -ne 0 ]; then
      echo "check-fma: the -D$variant build contains fused multiply-adds." >&2
      status=1
    fi
    echo "exactness tests against this build:"
    run_tests "$work/$variant/lib" || status=1
  done
fi

# A fused computation of the same sums, in the same order, must differ from
# the rounded one on the fixtures, or the tests above could not catch fusion.
echo "fused (std::fma) against rounded sums on the fixtures:"
R_LIBS="$work/fma/lib" Rscript tools/fma/compare.R "$work" || status=1

if $control; then
  # Contraction across statements, pragmas or not: this build must fuse.
  control_flags="$arch_flags -ffp-contract=fast"
  echo "control: $control_flags with the contraction pragmas removed ..."
  build "$work/nopragma" "$control_flags" yes
  report_objects "$work/nopragma"
  if [ "$(cat "$work/nopragma/fused-total")" -eq 0 ]; then
    echo "check-fma: without the pragmas nothing fused; the control shows nothing." >&2
    status=1
  fi
  if run_tests "$work/nopragma/lib" expected; then
    echo "check-fma: without the pragmas the tests still pass; they cannot catch fusion." >&2
    status=1
  else
    echo "  (failures expected here: the tests catch fused arithmetic)"
  fi
fi

if [ "$status" -eq 0 ]; then
  echo "check-fma: fitness is bit-exact with contraction allowed."
else
  echo "check-fma: FAILED" >&2
fi
exit "$status"
