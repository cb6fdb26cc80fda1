#!/usr/bin/env bash
# Installs what is missing, then this checkout of the package (or a built
# tarball). Building happens in a copy, never in the checkout's src/, so
# several builds can run side by side.
#   bash tools/install.sh [options] [TARBALL] [-- R CMD INSTALL args]
# Options:
#   --lib DIR         install into DIR (created if missing) instead of R's
#                     default library
#   --makevars FILE   compile with FILE as the user Makevars (flags,
#                     compiler); the dependencies are installed without it
#   --build-dir DIR   copy the checkout to DIR/Velmo and build there, kept
#                     afterwards with its objects in DIR/Velmo/src
#   --no-deps         do not install missing dependencies first
#   --verbose         show R CMD INSTALL's output; otherwise it is shown
#                     only when the installation fails
# A checkout that is a modified copy installs itself: run its own
# tools/install.sh. It compiles with one make job per core it may use
# (MAKEFLAGS, from tools/common.sh, unless set). The dependencies are not
# looked at again when VELMO_DEPS_CHECKED says a CI run has done so.
set -euo pipefail
usage() { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 64; }

lib=""
makevars=""
build_dir=""
deps=yes
verbose=no
tarball=""
install_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --lib) [ $# -ge 2 ] || usage; lib=$2; shift 2 ;;
    --makevars) [ $# -ge 2 ] || usage; makevars=$2; shift 2 ;;
    --build-dir) [ $# -ge 2 ] || usage; build_dir=$2; shift 2 ;;
    --no-deps) deps=no; shift ;;
    --verbose) verbose=yes; shift ;;
    --) shift; install_args=("$@"); break ;;
    -h | --help) usage ;;
    -*) echo "install.sh: unknown option $1" >&2; usage ;;
    *) [ -z "$tarball" ] || usage; tarball=$1; shift ;;
  esac
done

absolute() { (cd "$(dirname "$1")" && echo "$(pwd)/$(basename "$1")"); }
[ -z "$tarball" ] || tarball=$(absolute "$tarball")
[ -z "$makevars" ] || makevars=$(absolute "$makevars")
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. tools/common.sh

[ "$deps" = no ] || velmo_deps run

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -n "$tarball" ]; then
  source_arg=$tarball
else
  if [ -z "$build_dir" ]; then
    build_dir="$work/build"
  fi
  mkdir -p "$build_dir/Velmo"
  build_dir=$(cd "$build_dir" && pwd)
  tar -C "$root" --exclude=.git --exclude='src/*.o' --exclude='src/*.so' \
    --exclude='*.Rcheck' --exclude='Velmo_*.tar.gz' -cf - . | tar -C "$build_dir/Velmo" -xf -
  source_arg="$build_dir/Velmo"
fi

lib_args=()
if [ -n "$lib" ]; then
  mkdir -p "$lib"
  lib=$(cd "$lib" && pwd)
  lib_args=(-l "$lib")
fi

install() {
  if [ -n "$makevars" ]; then
    R_MAKEVARS_USER="$makevars" R CMD INSTALL --no-multiarch "${lib_args[@]}" \
      "${install_args[@]}" "$source_arg"
  else
    R CMD INSTALL --no-multiarch "${lib_args[@]}" "${install_args[@]}" "$source_arg"
  fi
}
if [ "$verbose" = yes ]; then
  install
else
  install >"$work/install.log" 2>&1 || {
    cat "$work/install.log"
    exit 1
  }
fi
echo "Velmo installed${lib:+ into $lib}."
