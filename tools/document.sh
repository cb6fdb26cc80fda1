#!/usr/bin/env bash
# Regenerates NAMESPACE and man/ from the roxygen comments. What it needs
# (roxygen2 and the package's own dependencies) is installed first where it
# is missing; the package is installed into a private library so nothing is
# compiled in src/.
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/deps.R document
lib=$(mktemp -d)
trap 'rm -rf "$lib"' EXIT
bash tools/install.sh --lib "$lib" --no-deps
R_LIBS="$lib" Rscript -e 'roxygen2::roxygenise(load_code = "installed")'
