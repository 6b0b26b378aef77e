#!/usr/bin/env bash
# Installs what is missing, builds tarno (optimised) and runs it with the given options and paths.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
# tarno itself prints nothing; this script says once that the first build, which is silent and
# long, is under way.
if [ ! -x "$here/build/release/bin/tarno" ]; then
  echo "run.sh: building tarno; the first build takes a few minutes" >&2
fi
# The executable alone: the tests and benchmarks are built by scripts/test.sh.
bash "$here/scripts/build.sh" release tarno >/dev/null
exec "$here/build/release/bin/tarno" "$@"
