#!/usr/bin/env bash
# Sets up, builds and passes every test: unit tests and tests of the whole program in the
# normal build, the same under AddressSanitizer and UndefinedBehaviorSanitizer, the audio
# engine's tests under ThreadSanitizer, and the fuzz targets.
#
# Only tests labelled "timing" (they read a real clock: note spacing, a reply within so many
# milliseconds) are tried a second time when they fail, and every such retry is listed at
# the end with the first try's output kept above it. The whole command ends itself with a
# report if it has not finished within TONARELLE_TEST_LIMIT (80 minutes).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${TONARELLE_TEST_WATCHED:-}" ]; then
  export TONARELLE_TEST_WATCHED=1
  limit=${TONARELLE_TEST_LIMIT:-80m}
  status=0
  timeout --kill-after=30s "$limit" bash "$0" "$@" || status=$?
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "test command: stopped after $limit without finishing (last stage: $(cat build/.test-stage 2>/dev/null || echo unknown))"
  fi
  exit "$status"
fi

bash scripts/setup.sh
JOBS=$(nproc)
START=$SECONDS
RETRIES=()

stage() {
  echo "== $1 ($((SECONDS - START)) s)"
  mkdir -p build && echo "$1" > build/.test-stage
}

# Runs the tests labelled timing in a build folder, one at a time; those that fail are run
# once more, and each retry is recorded for the summary.
run_timing_tests() {
  local dir=$1
  if (cd "$dir" && ctest --output-on-failure -L timing); then return 0; fi
  local failed
  failed=$(cut -d: -f2 "$dir/Testing/Temporary/LastTestsFailed.log" | tr '\n' ' ')
  echo "== retrying once, the first try's output is above: $failed"
  RETRIES+=("$dir: $failed")
  (cd "$dir" && ctest --output-on-failure --rerun-failed)
}

summary() {
  echo "== test command ended after $((SECONDS - START)) s"
  if [ ${#RETRIES[@]} -eq 0 ]; then
    echo "retries: none"
  else
    for r in "${RETRIES[@]}"; do echo "retried (passed the second time): $r"; done
  fi
}

trap summary EXIT

stage "build (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$JOBS"

stage "unit tests"
(cd build && ctest --output-on-failure -j"$JOBS" -LE program)
stage "tests of the whole program"
(cd build && ctest --output-on-failure -j"$JOBS" -L program -LE timing)
stage "timing tests of the whole program"
run_timing_tests build

stage "build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTONARELLE_SANITIZE=ON -DTONARELLE_BENCH=OFF > /dev/null
cmake --build build-asan -j"$JOBS"
# The fault matrix, the floods and the timing checks ran above; under the sanitizers the
# whole program is covered by the scripted session of every key and the other end-to-end
# tests.
stage "tests under sanitizers"
(cd build-asan && \
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
         LSAN_OPTIONS=suppressions=$PWD/../tests/lsan.supp:print_suppressions=0 \
         UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 && \
  ctest --output-on-failure -j"$JOBS" -LE program && \
  ctest --output-on-failure -j"$JOBS" -L "e2e|memory" -LE timing)

# The audio engine's tests with SDL's audio thread mixing, under ThreadSanitizer.
stage "ThreadSanitizer (the audio engine's tests)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONARELLE_TSAN=ON -DTONARELLE_BENCH=OFF > /dev/null
cmake --build build-tsan -j"$JOBS"
TSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j"$JOBS"

# Each fuzz target until its coverage is flat, about two and a half minutes in all.
stage "fuzzing"
bash fuzz/run.sh
