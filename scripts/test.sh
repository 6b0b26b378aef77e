#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice (optimised, and under
# AddressSanitizer + UndefinedBehaviorSanitizer), then the ThreadSanitizer tests and a short run of
# every libFuzzer target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${TARNO_JOBS:-$(nproc)}
status=0

run_ctest() {
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") || status=1
}

echo "== optimised build"
bash scripts/build.sh release
run_ctest build/release

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/build.sh sanitize
run_ctest build/sanitize -LE slow

echo "== ThreadSanitizer build (threaded engines)"
bash scripts/build.sh tsan
run_ctest build/tsan -L tsan

echo "== libFuzzer targets"
bash scripts/build.sh fuzz
fuzz_seconds=${TARNO_FUZZ_SECONDS:-60}
for target in build/fuzz/bin/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus_seed="fuzz/seeds/$name"
  mkdir -p "build/fuzz/work/$name"
  seeds=()
  [ -d "$corpus_seed" ] && seeds+=("$corpus_seed")
  # fuzz/<target>.seeds: one folder a line, relative to the project root.
  if [ -f "fuzz/$name.seeds" ]; then
    while read -r d; do [ -n "$d" ] && [ -d "$d" ] && seeds+=("$d"); done < "fuzz/$name.seeds"
  fi
  echo "-- $name (${fuzz_seconds}s)"
  if ! "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       "build/fuzz/work/$name" "${seeds[@]}" > "build/fuzz/$name.log" 2>&1; then
    tail -50 "build/fuzz/$name.log"
    status=1
  fi
done

if [ $status -ne 0 ]; then
  echo "test suite FAILED"
fi
exit $status
