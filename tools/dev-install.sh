#!/usr/bin/env bash
# Installs the current working tree into a private library without building
# in src/, so several builds can run side by side.
#   bash tools/dev-install.sh /tmp/lib-me [extra R CMD INSTALL args]
set -euo pipefail
lib=${1:?usage: tools/dev-install.sh LIBDIR [args]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$lib"
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
mkdir "$build/Velmo"
tar -C "$root" --exclude=.git --exclude='src/*.o' --exclude='src/*.so' \
  --exclude='*.Rcheck' --exclude='Velmo_*.tar.gz' -cf - . | tar -C "$build/Velmo" -xf -
R CMD INSTALL --no-multiarch -l "$lib" "$@" "$build/Velmo"
