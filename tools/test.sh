#!/usr/bin/env bash
# Sets up and runs R CMD check --as-cran on a freshly built tarball, which
# also runs the whole test suite (once: with NOT_CRAN=true, so that the
# tests CRAN's machines skip run too). The last line printed is
# "N passed, M failed"; the exit status is non-zero if the check found
# anything beyond the new-submission note or a test failed.
#
# Run alone, it installs what the check needs on a fresh machine.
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

stage "Dependencies"
velmo_deps check

# The PDF manual needs pdflatex with the LaTeX packages R's Rd.sty loads;
# texlive-latex-base with the recommended fonts (about 45 MB, under a
# minute) is enough. HTML Tidy validates the HTML manual. Both come from
# Debian when we are root.
have_latex() {
  pdflatex --version >/dev/null 2>&1 &&
    kpsewhich article.cls hyperref.sty amsmath.sty longtable.sty 2>/dev/null | [ "$(wc -l)" -eq 4 ]
}
system_tools=()
have_latex || system_tools+=(texlive-latex-base texlive-fonts-recommended)
have_tidy() { tidy --version 2>/dev/null | grep -q "^HTML Tidy"; }
have_tidy || system_tools+=(tidy)
# --as-cran checks the size of the PDFs in inst/doc, where the built
# vignette goes, with qpdf (under 1 MB), and renders NEWS.md with pandoc
# to check it.
have_qpdf() { qpdf --version >/dev/null 2>&1; }
have_qpdf || system_tools+=(qpdf)
command -v pandoc >/dev/null 2>&1 || system_tools+=(pandoc)
if [ ${#system_tools[@]} -gt 0 ] && [ "${VELMO_SYSTEM_TOOLS:-yes}" != no ]; then
  stage "Installing ${system_tools[*]}"
  bash tools/apt.sh "${system_tools[@]}" || echo "Checking without ${system_tools[*]}."
fi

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
command -v pandoc >/dev/null 2>&1 || echo "pandoc not found: NEWS.md is not rendered."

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
