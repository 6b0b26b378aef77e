#!/usr/bin/env bash
# snapshot_diff.sh BEFORE AFTER: for every option line, the files whose exit code or result
# differ between two snapshots (snapshot.sh), with a count by corpus folder; the time summed.
set -euo pipefail
a=${1:?usage: snapshot_diff.sh BEFORE AFTER}
b=${2:?usage: snapshot_diff.sh BEFORE AFTER}
nopts=$(grep -c . "$a/options")
for ((n = 1; n <= nopts; n++)); do
  [[ -f "$a/$n.tsv" && -f "$b/$n.tsv" ]] || continue
  echo "== $(sed -n "${n}p" "$a/options")"
  join -t $'\t' "$a/$n.tsv" "$b/$n.tsv" | awk -F'\t' '
    { ta += $4; tb += $7 }
    $2 != $5 || $3 != $6 { split($1, p, "/"); c[p[1]]++; all++; printf "  %s\texit %s -> %s%s\n", $1, $2, $5, ($3 != $6 ? "\tresult changed" : "") }
    END { s = ""; for (k in c) s = s " " k "=" c[k]; printf "  changed: %d%s; time %.1f s -> %.1f s\n", all, s, ta, tb }'
done
