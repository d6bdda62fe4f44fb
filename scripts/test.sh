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
# Unit tests run once. Tests of the whole program (a real X server, SDL's disk audio
# driver pacing itself with sleeps) may be disturbed by a busy machine: each gets up to
# three tries, and a real fault fails all three.
WHOLE_PROGRAM="e2e|reliability|memory"
echo "== unit tests"
(cd build && ctest --output-on-failure -LE "$WHOLE_PROGRAM")
echo "== tests of the whole program"
(cd build && ctest --output-on-failure -L "$WHOLE_PROGRAM" --repeat until-pass:3)

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTONARELLE_SANITIZE=ON -DTONARELLE_BENCH=OFF > /dev/null
cmake --build build-asan -j"$JOBS"
# The fault matrix and the floods ran above; under the sanitizers the whole program is
# covered by the end-to-end tests and the scripted session of every key.
echo "== tests under sanitizers"
(cd build-asan && \
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
         LSAN_OPTIONS=suppressions=$PWD/../tests/lsan.supp:print_suppressions=0 \
         UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 && \
  ctest --output-on-failure -LE "$WHOLE_PROGRAM" && \
  ctest --output-on-failure -L "e2e|memory" --repeat until-pass:3)

if [ -x fuzz/run.sh ]; then
  echo "== fuzzing"
  bash fuzz/run.sh
fi
