#!/usr/bin/env bash
# Sets up, builds and passes every test, in three build trees:
#   build/       the program as users get it (RelWithDebInfo) and the tests of the whole
#                program: end-to-end checks, timing, a real sound server, the fault matrix,
#                floods, a session under valgrind, memory growth;
#   build-asan/  clang with AddressSanitizer and UndefinedBehaviorSanitizer: every unit test,
#                the end-to-end checks that do not time, a scripted session, and the fuzz
#                targets (one compile of the sources serves both);
#   build-tsan/  clang with ThreadSanitizer: the audio engine and its tests.
#
# The packages the builds need are installed first, the tests' tools while the trees build.
# The tests of the whole program mostly wait for melodies, so the two checking trees are
# built meanwhile at idle priority (SCHED_IDLE: a compiler gets a core only when no test
# wants it; the tests put the program they start back at the usual class, at a raised
# priority), paused while the timing tests run. Whenever the command only waits for them,
# they have the usual priority, so that beside other work (a build, a second test run, a
# load on every core) the command still ends: at idle priority throughout, they got no
# processor until such a load ended. The sound servers' tests run two at a time, each on a
# server of its own. The ThreadSanitizer tests run as soon as their tree is built, while
# the other still builds.
# The fuzz targets fail an input by its own processor time, never by the wall clock, so a
# busy machine cannot fail them: they are built with the normal tree and run at idle
# priority beside the timing tests, which leave the processor mostly idle.
# scripts/test_beside_load.sh runs this command beside a load on every core.
#
# Only the tests labelled "timing" (a reply within so many milliseconds, a tap of a few) are
# tried a second time when they fail, and every such retry is listed at the end with the
# first try's output kept above it. The end prints each stage's time and the total. The whole
# command ends itself with a report if it has not finished within TONARELLE_TEST_LIMIT (80
# minutes).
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
STAGES=()       # "seconds name" of each stage that ended
STAGE_NAME=""
STAGE_START=$SECONDS

end_stage() {
  if [ -n "$STAGE_NAME" ]; then STAGES+=("$((SECONDS - STAGE_START)) s  $STAGE_NAME"); fi
  STAGE_NAME=""
}

stage() {
  end_stage
  STAGE_NAME=$1 STAGE_START=$SECONDS
  echo "== $1 ($((SECONDS - START)) s)"
  mkdir -p build && echo "$1" > build/.test-stage
}

# in_background LOG PRIORITY COMMAND...: runs a command in the background, its output in a
# log file, in a process group of its own (so that it can be paused or given another
# priority whole); PRIORITY is "idle" (SCHED_IDLE) or "usual".
set -m
in_background() {
  local log=$1 priority=$2
  shift 2
  ( if [ "$priority" = idle ]; then chrt --idle -p 0 "$BASHPID" > /dev/null; fi; "$@" ) > "$log" 2>&1 &
  BACKGROUND+=("$!")
}

# background_priority idle|usual: puts every background command, with all it started and
# their threads, at idle priority while the foreground builds or tests, or in the usual
# class (nice 0) while the foreground only waits for it, so that the command's time is
# bounded beside any load. Idle rather than nice 19 beside the tests: a task at idle
# priority is preempted as soon as a test's thread wakes on its core, and its disk requests
# are served last; at nice 19 a compiler may keep its core for its slice (about 3 ms on 15
# cores), and the one run tried with builds at nice 19 beside the tests had a sound
# server's test fail (a 2 s gap in its recording; it passed alone). Beside one busy process
# at nice 0 a loop on its core got 0.3 % of it at idle priority, 1.3 % at nice 19: too
# little either way for a load on every core, hence the usual class whenever the command
# waits.
background_priority() {
  local class=--idle pid task
  if [ "$1" = usual ]; then class=--other; fi
  for pid in "${BACKGROUND[@]}"; do
    for task in $(pgrep -g "$pid"); do chrt "$class" -a -p 0 "$task" > /dev/null 2>&1 || true; done
  done
}

# Pauses or resumes (STOP, CONT) every background command with all it started.
signal_background() {
  local pid
  for pid in "${BACKGROUND[@]}"; do kill "-$1" -- "-$pid" 2> /dev/null || true; done
}

# Waits for a background command; prints its steps and its tests' and fuzzing's summaries,
# or the whole log when it failed.
wait_background() {
  local pid=$1 log=$2 what=$3 rc=0
  wait "$pid" || rc=$?
  if [ "$rc" -ne 0 ]; then
    cat "$log"
    echo "== $what FAILED (status $rc, log in $log)"
    return "$rc"
  fi
  grep -E '^-- |tests passed|^fuzz: |Total Test time' "$log" || true
}

# Ends whatever still runs in the background (a failed stage leaves it running).
stop_background() {
  local pid
  for pid in "${BACKGROUND[@]}"; do
    kill -CONT -- "-$pid" 2> /dev/null || true
    kill -TERM -- "-$pid" 2> /dev/null || true
  done
}

# Runs the tests labelled timing in a build folder; those that fail are run once more, and
# each retry is recorded for the summary.
run_timing_tests() {
  local dir=$1
  shift
  if (cd "$dir" && ctest --output-on-failure -L timing "$@"); then return 0; fi
  local failed
  failed=$(cut -d: -f2 "$dir/Testing/Temporary/LastTestsFailed.log" | tr '\n' ' ')
  echo "== retrying once, the first try's output is above: $failed"
  if (cd "$dir" && ctest --output-on-failure --rerun-failed); then
    RETRIES+=("$dir: $failed (passed the second time)")
    return 0
  fi
  RETRIES+=("$dir: $failed (failed again)")
  return 1
}

summary() {
  end_stage
  stop_background
  echo "== stages"
  local s
  for s in "${STAGES[@]}"; do echo "   $s"; done
  echo "== test command ended after $((SECONDS - START)) s"
  if [ ${#RETRIES[@]} -eq 0 ]; then
    echo "retries: none"
  else
    for r in "${RETRIES[@]}"; do echo "retried: $r"; done
  fi
}

trap summary EXIT

# What the builds need first; the tests' tools and sound servers install while the trees
# build (apt works mostly on the network and the disk, the compilers on the processor).
stage "setup: what the builds need"
bash scripts/setup.sh --builds
JOBS=$(nproc)
mkdir -p build
bash scripts/setup.sh --tests > build/setup-tests.log 2>&1 &
SETUP_TESTS=$!

# The checking trees are built in the background at idle priority (the ThreadSanitizer
# tree from here on, the other once its fuzz targets are built), while the normal tree
# builds and the tests of the whole program, which mostly wait for melodies, hold the
# foreground. They are paused while the timing tests run: beside them a close was
# timed at 279 ms once and at 336 ms once (the limit is 100 ms), at idle priority all the
# same. The sound servers' tests passed beside them in every run. The trees' tests run
# once they are built. Each step in the background prints "-- <step> took N s" for the
# summary.
step() { STEP=$1 STEP_START=$SECONDS; echo "-- $1"; }
took() { echo "-- $STEP took $((SECONDS - STEP_START)) s"; }

# The fuzz targets are built in the foreground with the normal tree (below); the rest of
# their tree in the background.
build_sanitizer_tree() {
  set -e
  step "build-asan: clang, AddressSanitizer + UndefinedBehaviorSanitizer, every test"
  cmake --build build-asan -j"$JOBS"
  took
}

# The checking trees: clang, and its linker (lld links the sanitizer tree's 33 programs for
# 10 CPU-s where GNU ld took 27).
CLANG_TREE=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)

build_thread_tree() {
  set -e
  step "build-tsan: clang, ThreadSanitizer, the audio engine and its tests"
  # clang rather than gcc: 45 CPU-s to build where gcc took 53, and the tests take 31 CPU-s
  # where they took 53 (22 s at two at a time, where they took 34).
  cmake -S . -B build-tsan "${CLANG_TREE[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONARELLE_TSAN=ON \
        -DTONARELLE_BENCH=OFF > /dev/null
  cmake --build build-tsan -j"$JOBS"
  took
}

# Each fuzz target until its coverage is flat, at most FUZZ_BUDGET seconds in all.
fuzz() {
  set -e
  step "fuzzing"
  FUZZ_BUDGET=${FUZZ_BUDGET:-45} FUZZ_PLATEAU=${FUZZ_PLATEAU:-10} bash fuzz/run.sh
  took
}

# in_background's logs, for the summary.
background_steps() {
  local log line
  for log in "$@"; do
    while read -r line; do STAGES+=("in the background: ${line#-- }"); done < <(grep -E '^-- .* took [0-9]+ s$' "$log")
  done
}

in_background build/build-tsan.log idle build_thread_tree
THREAD_TREE=$!

# The fuzz targets are built now, at the usual priority, so that fuzzing can run while the
# timing tests leave the processor mostly idle: built at idle priority they were not ready
# by then, the tests of the whole program keeping the processor busy.
stage "build: the program and what its tests run (build/), and the fuzz targets (build-asan/)"
cmake -S . -B build-asan "${CLANG_TREE[@]}" -DCMAKE_BUILD_TYPE=Debug -DTONARELLE_SANITIZE=ON -DTONARELLE_FUZZ=ON \
      -DTONARELLE_BENCH=OFF > /dev/null
cmake --build build-asan -j"$JOBS" --target fuzz_targets > build/build-fuzz-targets.log 2>&1 &
FUZZ_TARGETS=$!
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DTONARELLE_BENCH=ON > /dev/null
cmake --build build -j"$JOBS" --target program_tests
if ! wait "$FUZZ_TARGETS"; then
  cat build/build-fuzz-targets.log
  echo "== building the fuzz targets FAILED"
  exit 1
fi
in_background build/build-asan.log idle build_sanitizer_tree
SANITIZER_TREE=$!

stage "setup: the tests' tools and sound servers (installed meanwhile)"
background_priority usual
if ! wait "$SETUP_TESTS"; then
  cat build/setup-tests.log
  echo "== installing the tests' packages FAILED"
  exit 1
fi
cat build/setup-tests.log

stage "tests of the whole program (the checking trees build meanwhile)"
background_priority idle
(cd build && ctest --output-on-failure -j3 -L program -LE "timing|server")

# Fuzzing runs beside the timing tests, at idle priority: it only computes (two busy
# loops at idle priority left their figures as on a quiet machine), where a build also
# writes hundreds of megabytes and starts hundreds of processes.
stage "timing tests of the whole program (the builds paused, fuzzing meanwhile)"
signal_background STOP
in_background build/fuzzing.log idle fuzz
FUZZING=$!
run_timing_tests build -j2
signal_background CONT

stage "tests on real sound servers (PipeWire, PulseAudio; the checking trees build meanwhile)"
(cd build && ctest --output-on-failure -j2 -L server)

# The ThreadSanitizer tree is the smaller: its tests run while the other tree still builds.
stage "waiting for the ThreadSanitizer tree"
background_priority usual
wait_background "$THREAD_TREE" build/build-tsan.log "building the ThreadSanitizer tree"
background_steps build/build-tsan.log

# Not beside the sanitizer tests: the two together once held a device test's audio thread
# back for longer than its checks allowed. A build at idle priority leaves them the cores.
stage "tests under ThreadSanitizer (the audio engine's; the sanitizer tree builds meanwhile)"
background_priority idle
TSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j"$JOBS"

stage "waiting for the sanitizer tree"
background_priority usual
wait_background "$SANITIZER_TREE" build/build-asan.log "building the sanitizer tree"
background_steps build/build-asan.log

stage "tests under AddressSanitizer + UndefinedBehaviorSanitizer"
background_priority idle
# The fault matrix, the floods and the timing checks run in the normal build; under the
# sanitizers the whole program is covered by the scripted session of every key and the
# other end-to-end tests (not those labelled "normal", whose code the session covers).
# Two tests a core: most of them wait for melodies (two at a time kept the cores 64 % busy,
# and took 66 s where four at a time took 44 s).
(cd build-asan && \
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
         LSAN_OPTIONS=suppressions=$PWD/../tests/lsan.supp:print_suppressions=0 \
         UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 && \
  ctest --output-on-failure -j"$((2 * JOBS))" -LE "timing|reliability|server|normal")

stage "fuzzing, once done"
background_priority usual
wait_background "$FUZZING" build/fuzzing.log "fuzzing"
background_steps build/fuzzing.log
