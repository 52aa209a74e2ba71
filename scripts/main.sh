#!/usr/bin/env bash
# Sets everything up and runs the main job on the bundled sample data: the disease-name table
# is imported from CSV into a fresh data directory through the table server, dumped in index
# order and in a key range, and checked.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_TESTS=OFF >/dev/null
cmake --build build/release

bin=$PWD/build/release/bin
sample=$PWD/samples/byoumei.csv
work=$(mktemp -d /tmp/qor-sample-XXXXXX)
export QOR_RUNTIME_DIR="$work/run"
mkdir -p "$work/data"
trap '"$bin/tabur-admin" stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# The link keeps its log (dbg.txt) in the current directory: keep it with the run's data.
cd "$work"
admin() { "$bin/tabur-admin" --data "$work/data" "$@"; }

echo "== import samples/byoumei.csv into BYOUMEI.DBF"
admin import BYOUMEI.DBF "$sample" \
  --fields "BY_ID:B:1,BY_NCODE:I:2,BY_NAME:C:40,BY_KANA:C:40" \
  --index BYID.NDX:BY_ID+BY_NCODE --index BYNAME.NDX:BY_KANA
echo "== dump in BYID.NDX order"
admin dump BYOUMEI.DBF --index BYID.NDX
echo "== dump the key range 0x12 .. 0x12"
admin dump BYOUMEI.DBF --index BYID.NDX --from 0x12 --to 0x12
echo "== check"
admin check BYOUMEI.DBF --index BYID.NDX --index BYNAME.NDX
