#!/usr/bin/env bash
# Builds the program with warnings as errors and runs every test: the suite
# with g++, the suite again under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang), and a bounded run of each fuzz target from its seed corpus.
#
# The two compilers' lanes run side by side from the start: each builds its
# tree and runs its suite, and the fuzz runs go beside the sanitizer suite.
# The suites spend most of their time waiting on clocks and children, so the
# lanes fill each other's gaps; each lane's output is printed as it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)
started=$(date +%s)
phase() { echo "== $1 (at $(( $(date +%s) - started )) s)"; }
logs=$(mktemp -d)
lanes=()
trap 'for lane in "${lanes[@]}"; do kill "$lane" 2>/dev/null; done; rm -rf "$logs"' EXIT

# No debug information in the trees the tests use: it doubles the compile
# time and nobody reads it here (the sanitizers keep line tables for their
# reports). The library's and the unit tests' sources are compiled in
# batches (a default build compiles each alone). The benchmark is built and
# run once, quickly, on the same tree, beside the suite (it mostly waits on
# its agent's ticks, as the suite does), so that it keeps working; its
# figures are printed, never judged here (a shared machine's timings prove
# nothing).
gcc_lane() {
  phase "g++: build"
  CXX=g++ cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTAVREL_WL_WERROR=ON -DBUILD_TESTING=ON \
    -DTAVREL_WL_BENCH=ON -DTAVREL_WL_BATCHED=ON
  cmake --build build -j"$jobs"
  phase "g++: test, and the benchmark quickly beside it"
  local bencher="" suite=0 benched=0
  if [ "$(id -u)" -eq 0 ]; then
    QUICK=1 BENCH_BUILD=build bash bench/run.sh >"$logs/bench.log" 2>&1 &
    bencher=$!
  fi
  ctest --test-dir build --output-on-failure -j8 || suite=$?
  if [ -n "$bencher" ]; then
    wait "$bencher" || benched=$?
    cat "$logs/bench.log"
  fi
  [ "$suite" -eq 0 ] || { echo "the g++ suite failed"; return 1; }
  [ "$benched" -eq 0 ] || { echo "the benchmark did not run through"; return 1; }
  phase "g++: all passed"
}

# One clang tree serves the sanitized suite and the fuzz targets.
clang_lane() {
  phase "clang: build with ASan, UBSan and the fuzzers' coverage"
  CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -gline-tables-only" \
    -DTAVREL_WL_WERROR=ON -DBUILD_TESTING=ON -DTAVREL_WL_SANITIZE=ON -DTAVREL_WL_FUZZ=ON -DTAVREL_WL_BATCHED=ON
  cmake --build build-asan -j"$jobs"
  phase "clang: test under ASan and UBSan, and fuzz smoke runs (libFuzzer) beside it"
  local scratch="$logs/fuzz" fuzzer suite=0 fuzzed=0
  (
    for target in config state answer; do
      mkdir -p "$scratch/$target"
      # New inputs go to the scratch directory; the committed seeds stay as they are.
      # A smoke run: 200 000 inputs or 30 s, whichever ends first (the state
      # file's target, which writes each record and reads it back twice,
      # took nearly five minutes for its 200 000 on a busy machine, longer
      # than the suite beside it).
      build-asan/fuzz/fuzz_"$target" -runs=200000 -max_total_time=30 -max_len=8192 \
        "$scratch/$target" "fuzz/corpus/$target" || exit 1
    done
  ) >"$logs/fuzz.log" 2>&1 &
  fuzzer=$!
  ctest --test-dir build-asan --output-on-failure -j8 || suite=$?
  wait "$fuzzer" || fuzzed=$?
  grep -E "^(Done|INFO: Seed|==[0-9]+==|SUMMARY)" "$logs/fuzz.log" || true
  [ "$suite" -eq 0 ] || { echo "the sanitizer suite failed"; return 1; }
  [ "$fuzzed" -eq 0 ] || { cat "$logs/fuzz.log"; echo "a fuzz target failed"; return 1; }
  phase "clang: all passed"
}

gcc_lane >"$logs/gcc" 2>&1 &
lanes+=($!)
clang_lane >"$logs/clang" 2>&1 &
lanes+=($!)

status=0
for i in 0 1; do
  lane=0
  wait "${lanes[$i]}" || lane=$?
  cat "$logs/$([ "$i" -eq 0 ] && echo gcc || echo clang)"
  [ "$status" -ne 0 ] || status=$lane
done
lanes=()
[ "$status" -eq 0 ] && phase "all passed" || phase "failed"
exit "$status"
