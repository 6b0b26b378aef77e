#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice (optimised, and under
# AddressSanitizer + UndefinedBehaviorSanitizer), then the ThreadSanitizer tests and a short run of
# every libFuzzer target.
#
# Unit tests read the repository's own fixtures (tests/fixtures). Tests over the whole image corpus
# find it at $TARNO_CORPUS or at ../shared/corpus beside the project, and are skipped without it;
# under CI (CI set) a missing corpus is an error, found before anything is built.
set -euo pipefail
# A relative TARNO_CORPUS counts from where the script was called.
if [ -n "${TARNO_CORPUS:-}" ]; then
  TARNO_CORPUS=$(realpath -m -- "$TARNO_CORPUS")
  export TARNO_CORPUS
fi
cd "$(dirname "$0")/.."
corpus=${TARNO_CORPUS:-$(realpath -m ../shared/corpus)}
in_ci() { [ -n "${CI:-}" ] && [ "${CI:-}" != 0 ] && [ "${CI:-}" != false ]; }
if [ -d "$corpus" ]; then
  echo "== image corpus: $corpus"
elif in_ci; then
  echo "CI: the image corpus is missing (looked for $corpus; set TARNO_CORPUS)" >&2
  exit 1
else
  echo "== image corpus: not found at $corpus; the tests that need it are skipped"
fi
bash scripts/setup.sh
jobs=${TARNO_JOBS:-$(nproc)}
status=0
passed=0
failed=0
skipped=0

run_ctest() {
  local dir=$1 log
  shift
  log=$(mktemp)
  if ! (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") 2>&1 | tee "$log"; then
    status=1
  fi
  # "100% tests passed, 0 tests failed out of 241"; skipped tests count as passed there and are
  # listed after "The following tests did not run:" as "  37 - Suite.Name (Skipped)".
  local line total bad skip
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  if [ -n "$line" ]; then
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    skip=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
    passed=$((passed + total - bad - skip))
    failed=$((failed + bad))
    skipped=$((skipped + skip))
  else
    # No summary line: no test ran, which is itself a failure.
    failed=$((failed + 1))
    status=1
  fi
  rm -f "$log"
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
  missing=()
  [ -d "$corpus_seed" ] && seeds+=("$corpus_seed")
  # fuzz/<target>.seeds: one folder a line, relative to the project root; "@corpus/" stands for
  # the image corpus. A folder that is not there is named and passed over.
  if [ -f "fuzz/$name.seeds" ]; then
    while read -r d; do
      case "$d" in '' | '#'*) continue ;; '@corpus/'*) d="$corpus/${d#@corpus/}" ;; esac
      if [ -d "$d" ]; then seeds+=("$d"); else missing+=("$d"); fi
    done < "fuzz/$name.seeds"
  fi
  echo "-- $name (${fuzz_seconds}s), seed folders: ${seeds[*]:-none}"
  [ ${#missing[@]} -eq 0 ] || echo "   seed folders not found: ${missing[*]}"
  # The target's scratch files go to a folder of its own, removed however the run ends.
  scratch="$PWD/build/fuzz/tmp/$name"
  rm -rf "$scratch"
  mkdir -p "$scratch"
  if ! TMPDIR="$scratch" "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=0 "build/fuzz/work/$name" "${seeds[@]}" > "build/fuzz/$name.log" 2>&1; then
    tail -50 "build/fuzz/$name.log"
    status=1
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
  rm -rf "$scratch"
done

if [ $status -ne 0 ]; then
  echo "test suite FAILED"
fi
# One closing line over the three test builds and the fuzz runs.
echo "tarno: $passed passed, $failed failed, $skipped skipped"
exit $status
