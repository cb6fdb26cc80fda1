#!/usr/bin/env bash
# Installs what is missing, then this checkout of the package into R's
# default library.
#   bash tools/install.sh             # build a tarball of the checkout and install it
#   bash tools/install.sh TARBALL     # install an already built tarball
# Building happens in a temporary directory, never in the checkout's src/.
set -euo pipefail
cd "$(dirname "$0")/.."
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 2)}"

Rscript tools/deps.R run

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ $# -ge 1 ]; then
  tarball=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
else
  root=$(pwd)
  # The vignette's engine is only a suggested package, which `deps.R run`
  # does not install; R CMD check builds the vignette.
  (cd "$work" && R CMD build --no-manual --no-build-vignettes "$root" >"$work/build.log" 2>&1) || {
    cat "$work/build.log"
    exit 1
  }
  tarball=$(ls "$work"/Velmo_*.tar.gz)
fi

R CMD INSTALL --no-multiarch "$tarball" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}
echo "Velmo installed."
