#!/usr/bin/env bash
# Installs what is missing, then this checkout of the package.
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/deps.R
R CMD INSTALL --preclean --no-multiarch . >/tmp/velmo-install.log 2>&1 || {
  cat /tmp/velmo-install.log
  exit 1
}
echo "Velmo installed."
