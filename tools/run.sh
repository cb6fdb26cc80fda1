#!/usr/bin/env bash
# The main job: set up, install and run Velmo on the example data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install.sh
Rscript tools/demo.R
