#!/usr/bin/env bash
# Installs Debian packages, when run as root where apt-get exists; anywhere
# else it only says what is missing. A stalled mirror must not hold a run
# up for long, so each step has a time limit; the log is shown on failure.
#   bash tools/apt.sh PACKAGE...
# Exits 0 once the packages are installed, 1 if they could not be.
# Where VELMO_APT_UPDATED names a file, the package lists are updated only
# if it does not exist yet, and it is made afterwards: a CI run that
# installs in several places updates once.
set -euo pipefail
[ $# -gt 0 ] || exit 0
if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "Not root with apt-get: cannot install $*." >&2
  exit 1
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
stamp=${VELMO_APT_UPDATED:-}
update() {
  [ -n "$stamp" ] && [ -e "$stamp" ] && return 0
  timeout 600 apt-get update -qq || return 1
  [ -z "$stamp" ] || : >"$stamp"
}
if ! { update &&
       DEBIAN_FRONTEND=noninteractive timeout 900 apt-get install -y -qq \
         --no-install-recommends "$@"; } >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  echo "Could not install $*." >&2
  exit 1
fi
