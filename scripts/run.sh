#!/usr/bin/env bash
# Installs what is missing, builds tarno (optimised) and runs it with the given options and paths.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" release >/dev/null
exec "$here/build/release/bin/tarno" "$@"
