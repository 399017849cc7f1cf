#!/usr/bin/env bash
# Builds the program with warnings as errors and runs every test: the suite
# with g++, the suite again under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang), and a bounded run of each fuzz target from its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

echo "== build and test (g++)"
CXX=g++ cmake -S . -B build -DTAVREL_WL_WERROR=ON -DBUILD_TESTING=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j8

echo "== build and test under ASan and UBSan (clang)"
CXX=clang++ cmake -S . -B build-asan -DTAVREL_WL_WERROR=ON -DBUILD_TESTING=ON -DTAVREL_WL_SANITIZE=ON
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j8

echo "== fuzz smoke runs (clang, libFuzzer)"
CXX=clang++ cmake -S . -B build-fuzz -DTAVREL_WL_WERROR=ON -DBUILD_TESTING=OFF -DTAVREL_WL_FUZZ=ON
cmake --build build-fuzz -j"$jobs"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in config state answer; do
  mkdir -p "$scratch/$target"
  # New inputs go to the scratch directory; the committed seeds stay as they are.
  build-fuzz/fuzz/fuzz_"$target" -runs=200000 -max_len=8192 "$scratch/$target" "fuzz/corpus/$target"
done
