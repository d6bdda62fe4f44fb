#!/usr/bin/env bash
# Sets up, builds and passes every test: unit tests and tests of the whole program in the
# normal build, the same under AddressSanitizer and UndefinedBehaviorSanitizer, the audio
# engine's tests under ThreadSanitizer, and the fuzz targets.
#
# The tests of the whole program mostly wait for melodies, leaving the processor idle, so
# the sanitizer and fuzzing trees are compiled meanwhile in the background, and the fuzz
# targets run while the sanitizer tests do. Builds and fuzzing run at the lowest priority;
# background output is shown when it ends. The tests labelled "timing" (they read a real
# clock: a reply within so many milliseconds, a tap of a few) run last, alone.
#
# Only the timing tests are tried a second time when they fail, and every such retry is
# listed at the end with the first try's output kept above it. The whole command ends
# itself with a report if it has not finished within TONARELLE_TEST_LIMIT (80 minutes).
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

START=$SECONDS
RETRIES=()
BACKGROUND=()

stage() {
  echo "== $1 ($((SECONDS - START)) s)"
  mkdir -p build && echo "$1" > build/.test-stage
}

# in_background LOG NICENESS COMMAND...: runs a command in the background, its output in
# a log file; builds and fuzzing at the lowest priority (19), tests at the usual one (0).
in_background() {
  local log=$1 niceness=$2
  shift 2
  ( renice -n "$niceness" -p "$BASHPID" > /dev/null; "$@" ) > "$log" 2>&1 &
  BACKGROUND+=("$!")
}

# Waits for a background command; prints the end of its log without build progress, or
# the whole log when it failed.
wait_background() {
  local pid=$1 log=$2 what=$3 rc=0
  wait "$pid" || rc=$?
  if [ "$rc" -ne 0 ]; then
    cat "$log"
    echo "== $what FAILED (status $rc, log in $log)"
    return "$rc"
  fi
  grep -v '^\[ *[0-9]*%\]' "$log" | grep -v '^-- ' | tail -n 20 || true
}

# Ends whatever still runs in the background (a failed stage leaves it running).
stop_background() {
  local pid
  for pid in "${BACKGROUND[@]}"; do
    pkill -TERM -P "$pid" 2> /dev/null || true
    kill "$pid" 2> /dev/null || true
  done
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
  stop_background
  echo "== test command ended after $((SECONDS - START)) s"
  if [ ${#RETRIES[@]} -eq 0 ]; then
    echo "retries: none"
  else
    for r in "${RETRIES[@]}"; do echo "retried (passed the second time): $r"; done
  fi
}

trap summary EXIT

stage "setup"
bash scripts/setup.sh --tests
JOBS=$(nproc)

stage "build (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$JOBS"

build_checking_trees() {
  set -e
  echo "-- AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTONARELLE_SANITIZE=ON -DTONARELLE_BENCH=OFF > /dev/null
  cmake --build build-asan -j"$JOBS"
  echo "-- ThreadSanitizer, the audio engine's tests (build-tsan/)"
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONARELLE_TSAN=ON -DTONARELLE_BENCH=OFF > /dev/null
  cmake --build build-tsan -j"$JOBS"
  echo "-- fuzz targets, clang (build-fuzz/)"
  cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=Debug -DTONARELLE_FUZZ=ON -DTONARELLE_BENCH=OFF > /dev/null
  cmake --build build-fuzz -j"$JOBS" --target fuzz_targets
  echo "-- the sanitizer and fuzzing trees are built"
}
in_background build/checking-trees.log 19 build_checking_trees
CHECKING_TREES=$!

stage "unit tests (the checking trees build in the background)"
(cd build && ctest --output-on-failure -j"$JOBS" -LE program)
stage "tests of the whole program"
(cd build && ctest --output-on-failure -j3 -L program -LE "timing|server")

stage "waiting for the sanitizer and fuzzing trees"
wait_background "$CHECKING_TREES" build/checking-trees.log "building the sanitizer and fuzzing trees"

# Each fuzz target until its coverage is flat, at most 80 s in all.
in_background build/fuzzing.log 19 bash fuzz/run.sh
FUZZING=$!

# The fault matrix, the floods and the timing checks run in the normal build; under the
# sanitizers the whole program is covered by the scripted session of every key and the
# other end-to-end tests.
stage "tests under AddressSanitizer + UndefinedBehaviorSanitizer (fuzzing in the background)"
(cd build-asan && \
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
         LSAN_OPTIONS=suppressions=$PWD/../tests/lsan.supp:print_suppressions=0 \
         UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 && \
  ctest --output-on-failure -j"$JOBS" -LE "timing|reliability|server")

# The audio engine's tests with SDL's audio thread mixing, under ThreadSanitizer. Not
# beside the tests above: the two together once held a device test's audio thread back
# for longer than its checks allowed.
stage "tests under ThreadSanitizer (the audio engine's)"
TSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j"$JOBS"

stage "fuzzing"
wait_background "$FUZZING" build/fuzzing.log "fuzzing"

stage "tests on a real sound server (PipeWire), alone"
(cd build && ctest --output-on-failure -L server)

stage "timing tests of the whole program, alone"
run_timing_tests build
