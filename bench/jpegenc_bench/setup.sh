#!/usr/bin/env bash
# Installs the benchmark's mozjpeg peer (@jsquash/jpeg, a WebAssembly build run under Node.js)
# into bench/jpegenc_bench/node_modules. Needs node and npm; cjpeg comes with libjpeg-turbo-progs.
set -euo pipefail
cd "$(dirname "$0")"
command -v node >/dev/null || { echo "node is not installed" >&2; exit 1; }
npm ci --no-audit --no-fund --loglevel=error
