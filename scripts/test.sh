#!/usr/bin/env bash
# Sets everything up and runs every test: the suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the fuzz targets for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQOR_SANITIZE=ON >/dev/null
cmake --build build/asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd build/asan && ctest --output-on-failure -j "$(nproc)" --timeout 600)

# Fuzz targets (libFuzzer needs clang).
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQOR_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz --target fuzz_targets
for target in build/fuzz/bin/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "== $name"
  # Seeds of a target live in fuzz/seeds/<name without fuzz_>.
  "$target" -max_total_time="${QOR_FUZZ_SECONDS:-30}" -timeout=10 -print_final_stats=1 \
    "$corpus" "fuzz/seeds/${name#fuzz_}" 2>&1 | tail -n 3
done
