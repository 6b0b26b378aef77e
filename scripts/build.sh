#!/usr/bin/env bash
# Builds one configuration: scripts/build.sh [release|sanitize|tsan|fuzz] [TARGET...] (default
# release, every target: the tests and benchmarks too). The build folder is build/<configuration>.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift $(($# > 0 ? 1 : 0))
targets=()
for t in "$@"; do targets+=(--target "$t"); done
jobs=${TARNO_JOBS:-$(nproc)}
case "$kind" in
  release)  args=(-DCMAKE_BUILD_TYPE=Release) ;;
  sanitize) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNO_SANITIZE=ON -DTARNO_BENCH=OFF) ;;
  tsan)     args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNO_TSAN=ON -DTARNO_BENCH=OFF) ;;
  fuzz)     args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNO_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${args[@]}" >/dev/null
cmake --build "build/$kind" -j "$jobs" "${targets[@]}"
