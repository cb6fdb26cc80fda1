#!/usr/bin/env bash
# Sets up and runs R CMD check --as-cran on a freshly built tarball, which
# also runs the whole test suite (once: with NOT_CRAN=true, so that the
# tests CRAN's machines skip run too). The last line printed is
# "N passed, M failed"; the exit status is non-zero if the check found
# anything beyond the new-submission note or a test failed.
#
# Run alone, it installs what the check needs on a fresh machine, the
# system tools (tools/common.sh) and the R packages, before anything else.
#
# Environment:
#   VELMO_SYSTEM_TOOLS=no   never install (tools/apt.sh) the tools the check
#                           uses for the manual (pdflatex, HTML Tidy);
#                           without pdflatex the check runs with --no-manual.
#   VELMO_DEPS_CHECKED=check   the R packages were checked already in this
#                           run (.ci/run sets it); see tools/common.sh, which
#                           also sets the make jobs (MAKEFLAGS).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. tools/common.sh

work=$(mktemp -d)
# A run that stops before the suite's summary still ends with the line.
summarised=no
trap 'rm -rf "$work"; [ "$summarised" = yes ] || echo "0 passed, 1 failed"' EXIT
# Each stage's heading shows the seconds spent so far.
stage() { echo "== $* [${SECONDS}s]"; }

# System tools first (none is missing when .ci/run installed them in its
# dependencies stage), then the R packages.
stage "System tools"
velmo_system_tools
stage "Dependencies"
velmo_deps check

check_args=(--as-cran)
# The incoming checks would ask CRAN and a time server over the network;
# the future-timestamp check still runs against this machine's clock.
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_SYSTEM_CLOCK_=false
if have_latex; then
  # Inconsolata comes only with texlive-fonts-extra (600 MB); the manual is
  # set in Times and Courier without it.
  if [ -z "${R_RD4PDF:-}" ] && ! kpsewhich inconsolata.sty zi4.sty >/dev/null 2>&1; then
    export R_RD4PDF="times,hyper"
  fi
else
  echo "pdflatex or LaTeX packages missing: checking without the PDF manual."
  check_args+=(--no-manual)
fi
if ! have_tidy; then
  echo "HTML Tidy not found: not validating the HTML manual."
  export _R_CHECK_RD_VALIDATE_RD2HTML_=false
fi
build_args=()
if ! have_qpdf; then
  echo "qpdf not found: checking without the vignette."
  build_args+=(--no-build-vignettes)
  check_args+=(--ignore-vignettes)
fi
# Without pandoc the incoming checks leave a NOTE that NEWS.md was not
# rendered, which is then expected below.
have_pandoc || echo "pandoc not found: NEWS.md is not rendered."

stage "Building"
(cd "$work" && R CMD build "${build_args[@]}" "$root" >"$work/build.log" 2>&1) || {
  cat "$work/build.log"
  exit 1
}
tarball=$(ls "$work"/Velmo_*.tar.gz)

stage "R CMD check ${check_args[*]} $(basename "$tarball")"
check_ok=yes
(cd "$work" && NOT_CRAN=true R CMD check "${check_args[@]}" "$tarball") || check_ok=no
log="$work/Velmo.Rcheck/00check.log"
status=$(grep -E '^Status: ' "$log" 2>/dev/null | tail -n 1 || true)
if [ "$check_ok" = yes ]; then
  case "$status" in
    "Status: OK") ;;
    "Status: 1 NOTE" | "Status: 2 NOTEs")
      # Only the incoming-feasibility note naming the maintainer of a new
      # submission is expected, and, without pandoc, the note that NEWS.md
      # was not rendered; any other line of a NOTE fails the check.
      extra=$(awk '/^\* / {note = / \.\.\. NOTE$/; section = $0; next}
                   !note || /^[[:space:]]*$/ {next}
                   section ~ /^\* checking CRAN incoming feasibility/ &&
                     /^(Maintainer: |New submission)/ {next}
                   section ~ /^\* checking top-level files/ &&
                     /^Files .+README\.md.+ or .+NEWS\.md.+ cannot be checked without .+pandoc.+ being installed\.$/ {next}
                   {print}' "$log")
      if [ -n "$extra" ]; then
        check_ok=no
      fi ;;
    *) check_ok=no ;;
  esac
fi

# The suite's own summary, "[ FAIL f | WARN w | SKIP s | PASS p ]", is the
# last such line of its output (.Rout.fail when it failed). Without one the
# suite did not get to the end.
rout=$(ls "$work"/Velmo.Rcheck/tests/testthat.Rout* 2>/dev/null | head -n 1 || true)
summary=$(grep -E '^\[ FAIL [0-9]+ \| WARN [0-9]+ \| SKIP [0-9]+ \| PASS [0-9]+ \]' "$rout" 2>/dev/null | tail -n 1 || true)
if [ "$check_ok" = yes ]; then
  echo "R CMD check passed (${status:-no status})."
else
  for f in "$work"/Velmo.Rcheck/00install.out "$work"/Velmo.Rcheck/tests/*.Rout.fail; do
    [ -f "$f" ] && { echo "---- $f"; tail -n 60 "$f"; }
  done
  echo "R CMD check FAILED (${status:-no status})."
fi
if [ -n "$summary" ]; then
  passed=$(sed -E 's/.*PASS ([0-9]+).*/\1/' <<<"$summary")
  failed=$(sed -E 's/.*FAIL ([0-9]+).*/\1/' <<<"$summary")
else
  passed=0
  failed=1
fi
stage "Done"
echo "$passed passed, $failed failed"
summarised=yes
[ "$check_ok" = yes ] && [ "$failed" = 0 ]
