#!/usr/bin/env bash
# Sets up, builds and passes every test: the normal build, the build under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
JOBS=$(nproc)

echo "== build (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$JOBS"
echo "== tests"
(cd build && ctest --output-on-failure)

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTONARELLE_SANITIZE=ON -DTONARELLE_BENCH=OFF > /dev/null
cmake --build build-asan -j"$JOBS"
echo "== tests under sanitizers"
(cd build-asan && \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  LSAN_OPTIONS=suppressions=$PWD/../tests/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure)

if [ -x fuzz/run.sh ]; then
  echo "== fuzzing"
  bash fuzz/run.sh
fi
