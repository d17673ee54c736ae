#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times: a normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and a ThreadSanitizer build for the
# threaded parts (logger and writer, idle timers, simulators). Between them it builds the
# service with clang 16 and -Wthread-safety (the lock annotations are checked there), the
# Debian package (packed from the normal build and checked by tests/package/package_test.sh),
# and every libFuzzer target (reply decoders, configuration, WMS answer, scanner stream, static
# files, gallery page, event records, thumbnails), and runs each for 15 s from its seed corpus,
# as many at a time as there are cores.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DSCANBRIDGE_BENCHMARKS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

echo "== normal build"
run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== Debian package: contents, unit, the extracted service's start"
# Packed from the normal build above: same build type and flags as a package build of its
# own, and the program, plugins and tools it installs are already built there.
bash tests/package/package_test.sh build/release
echo "== clang build: thread-safety analysis of the lock annotations"
CC=clang-16 CXX=clang++-16 cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DSCANBRIDGE_TESTS=OFF -DSCANBRIDGE_BENCHMARKS=OFF >/dev/null
cmake --build build/clang -j "$jobs"
echo "== fuzz targets, short run (scripts/fuzz.sh runs them longer)"
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSCANBRIDGE_FUZZ=ON -DSCANBRIDGE_TESTS=OFF -DSCANBRIDGE_BENCHMARKS=OFF >/dev/null
source scripts/fuzz_targets.sh
fuzzers=("${fuzz_targets[@]}")
cmake --build build/fuzz -j "$jobs" --target "${fuzzers[@]##*/}"
# Each target runs single-threaded for its 15 s, so one per core runs at a time, each with its
# own corpus directory and log.
for ((first = 0; first < ${#fuzzers[@]}; first += jobs)); do
  batch=("${fuzzers[@]:first:jobs}")
  pids=()
  for fuzzer in "${batch[@]}"; do
    # New inputs go to the first directory, in the build tree; the seeds in fuzz/ stay as they are.
    mkdir -p "build/fuzz/corpus/${fuzzer%%/*}"
    seeds=("build/fuzz/corpus/${fuzzer%%/*}")
    [[ -d fuzz/${fuzzer%%/*}/corpus ]] && seeds+=("fuzz/${fuzzer%%/*}/corpus")
    "build/fuzz/fuzz/$fuzzer" -max_total_time=15 -artifact_prefix=build/fuzz/ "${seeds[@]}" \
      >"build/fuzz/${fuzzer##*/}.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    fuzzer=${batch[i]}
    log=build/fuzz/${fuzzer##*/}.log
    if ! wait "${pids[i]}"; then
      tail -n 40 "$log"
      echo "fuzz: $fuzzer found a crash (input saved in build/fuzz/)"
      exit 1
    fi
    echo "fuzz: ${fuzzer##*/}: $(grep -E '^Done [0-9]+ runs' "$log")"
  done
done
echo "== address + undefined sanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DSCANBRIDGE_SANITIZERS=address,undefined -DSCANBRIDGE_BENCHMARKS=OFF
echo "== thread sanitizer build"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_suite build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCANBRIDGE_SANITIZERS=thread -DSCANBRIDGE_BENCHMARKS=OFF
