# Sourced by the measuring scripts. tarno_path ROOT [GIVEN]: prints the tarno executable to run,
# GIVEN when set, else the optimised build's, else any build's under ROOT/build; fails with a
# message when there is none.
tarno_path() {
  local root=$1 given=${2:-} c
  if [[ -z "$given" ]]; then
    for c in "$root"/build/release/bin/tarno "$root"/build/*/bin/tarno; do
      [[ -x "$c" ]] && { given=$c; break; }
    done
  fi
  [[ -x "$given" ]] || { echo "tarno executable not found (build it, or pass -t)" >&2; return 2; }
  printf '%s\n' "$given"
}
