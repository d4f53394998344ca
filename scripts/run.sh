#!/usr/bin/env bash
# Sets up (packages + build) and starts the studio. Until the studio window
# exists, this builds the core libraries and their tools.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
if [[ -x build/bin/vantorelix_desktop ]]; then
  exec build/bin/vantorelix_desktop "$@"
fi
echo "run: the core libraries are built in build/; the studio window is not part of this build yet."
