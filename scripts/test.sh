#!/usr/bin/env bash
# Builds the program with warnings as errors and runs every test: the suite
# with g++, the suite again under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang), and a bounded run of each fuzz target from its seed corpus.
#
# The clang tree, sanitized and instrumented for the fuzzers, is built while
# the g++ suite runs (it spends most of its time waiting on clocks and
# children), and the fuzz runs go beside the sanitizer suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)
started=$(date +%s)
phase() { echo "== $1 (at $(( $(date +%s) - started )) s)"; }
logs=$(mktemp -d)
background=""
trap '[ -z "$background" ] || kill "$background" 2>/dev/null; rm -rf "$logs"' EXIT

phase "build and test (g++)"
# No debug information in the trees the tests use: it doubles the compile
# time and nobody reads it here (the sanitizers keep line tables for their
# reports).
CXX=g++ cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTAVREL_WL_WERROR=ON -DBUILD_TESTING=ON
cmake --build build -j"$jobs"

# The clang tree beside the g++ suite: the program, its tests and the fuzz
# targets, all built once with the sanitizers and the fuzzers' coverage.
(
  CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -gline-tables-only" \
    -DTAVREL_WL_WERROR=ON -DBUILD_TESTING=ON -DTAVREL_WL_SANITIZE=ON -DTAVREL_WL_FUZZ=ON &&
    cmake --build build-asan -j"$jobs"
) >"$logs/builds" 2>&1 &
background=$!

suite=0
ctest --test-dir build --output-on-failure -j8 || suite=$?
phase "building the clang tree"
builds=0
wait "$background" || builds=$?
background=""
cat "$logs/builds"
[ "$suite" -eq 0 ] || { echo "the g++ suite failed"; exit "$suite"; }
[ "$builds" -eq 0 ] || { echo "building the clang tree failed"; exit "$builds"; }

phase "test under ASan and UBSan (clang), and fuzz smoke runs (libFuzzer) beside it"
scratch="$logs/fuzz"
(
  for target in config state answer; do
    mkdir -p "$scratch/$target"
    # New inputs go to the scratch directory; the committed seeds stay as they are.
    build-asan/fuzz/fuzz_"$target" -runs=200000 -max_len=8192 "$scratch/$target" "fuzz/corpus/$target" || exit 1
  done
) >"$logs/fuzz.log" 2>&1 &
background=$!
ctest --test-dir build-asan --output-on-failure -j8 || suite=$?
fuzzed=0
wait "$background" || fuzzed=$?
background=""
grep -E "^(Done|INFO: Seed|==[0-9]+==|SUMMARY)" "$logs/fuzz.log" || true
[ "$suite" -eq 0 ] || { echo "the sanitizer suite failed"; exit "$suite"; }
[ "$fuzzed" -eq 0 ] || { cat "$logs/fuzz.log"; echo "a fuzz target failed"; exit "$fuzzed"; }
phase "all passed"
