#!/usr/bin/env bash
# Builds every libFuzzer target (clang 16, ASan + UBSan) and runs each in turn for
# SECONDS (default 600), starting from its seed corpus in fuzz/<name>/corpus. Inputs
# the fuzzer finds interesting are kept in build/fuzz/corpus/<name> for the next run; a
# crashing input is saved as build/fuzz/crashes/<name>/crash-<sha1> (or leak-, timeout-)
# and the script goes on with the next target, then exits non-zero naming the crashes.
# Reproduce one with: build/fuzz/fuzz/<name>/<target> <saved input>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
jobs=$(nproc)
source scripts/fuzz_targets.sh
targets=("${fuzz_targets[@]}")

CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSCANBRIDGE_FUZZ=ON -DSCANBRIDGE_TESTS=OFF -DSCANBRIDGE_BENCHMARKS=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target "${targets[@]##*/}"

failed=()
for target in "${targets[@]}"; do
  name=${target%%/*}
  binary=build/fuzz/fuzz/$target
  corpus=build/fuzz/corpus/$name
  crashes=build/fuzz/crashes/$name
  log=build/fuzz/$name.log
  mkdir -p "$corpus" "$crashes"
  seeds=()
  [[ -d fuzz/$name/corpus ]] && seeds=("fuzz/$name/corpus")
  echo "fuzz: ${target##*/} for ${seconds} s (log $log)"
  if "$binary" -max_total_time="$seconds" -artifact_prefix="$crashes/" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    echo "fuzz: ${target##*/}: $(grep -E '^Done [0-9]+ runs' "$log")"
  else
    tail -n 30 "$log"
    echo "fuzz: ${target##*/} found a crash, saved in $crashes/"
    failed+=("$crashes")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: crashes saved in: ${failed[*]}"
  exit 1
fi
echo "fuzz: no crash; corpora kept in build/fuzz/corpus/"
