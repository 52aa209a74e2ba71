#!/usr/bin/env bash
# The speed goals of the query path in one run on 1,000,000 records: a full-scan SELECT and an
# indexed query of 20 rows against SQLite (sql_bench), appends with three indexes against
# SQLite and an import against the sqlite3 shell (link_bench), and one exchange of the link
# against a bare shared-memory ping-pong of two processes (both). Each bench prints its whole
# report; the goal lines are gathered at the end.
#
#   bench/goals.sh [bin-dir]     (default build/bench/bin)
set -euo pipefail
bin=${1:-build/bench/bin}
records=${QOR_GOAL_RECORDS:-1000000}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export QOR_RUNTIME_DIR="$out/rt"
"$bin/link_bench" --records "$records" --appends 20000 --imports "$records" | tee "$out/link.txt"
"$bin/sql_bench" --records "$records" --repeat 5 | tee "$out/sql.txt"
echo
echo "== goals on $records records =="
grep -E '^\([abc]\) (indexed|full scan)' "$out/sql.txt" | sed 's/:.*//' > "$out/names.txt" || true
paste -d' ' "$out/names.txt" <(grep -E 'engine/SQLite' "$out/sql.txt" | sed 's/^ *//')
grep -E 'one exchange of the link' "$out/sql.txt" | sed 's/^ */(b) /'
grep -E '^\(c\) [0-9]+ appends' "$out/link.txt" | sed 's/^(c)/appends:/'
grep -E '^\(d\) import' "$out/link.txt" | sed 's/^(d)/import:/'
grep -E 'shared-memory ping-pong' "$out/link.txt" | sed 's/^ */key read: /'
