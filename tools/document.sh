#!/usr/bin/env bash
# Regenerates NAMESPACE and man/ from the roxygen comments. The package is
# installed into a private library first so nothing is compiled in src/.
set -euo pipefail
cd "$(dirname "$0")/.."
lib=$(mktemp -d)
trap 'rm -rf "$lib"' EXIT
bash tools/install.sh --lib "$lib" --no-deps
R_LIBS="$lib" Rscript -e 'roxygen2::roxygenise(load_code = "installed")'
