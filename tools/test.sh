#!/usr/bin/env bash
# Sets up, installs the package and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install.sh
Rscript tools/testthat.R
