#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer)
# straight from their sources into build-fuzz/, then runs each one for a bounded number
# of inputs from a small seed corpus written on the fly.
# Exits non-zero when a target does not build or when any run reports a problem.
#
# Usage: fuzz/run.sh [target...]        all targets when none is named
# Environment:
#   FUZZ_RUNS      inputs per target (default 1000000)
#   FUZZ_MAX_TIME  safety bound in seconds per target (default 900); a run stopped by it
#                  is reported with the number of inputs it reached
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=${FUZZ_CXX:-clang++}
RUNS=${FUZZ_RUNS:-1000000}
MAX_TIME=${FUZZ_MAX_TIME:-900}
OUT=build-fuzz
COMMON_FLAGS=(-std=c++17 -g -O1 -Wall -Wextra -fno-omit-frame-pointer
              -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)

# ---------------------------------------------------------------------------- targets
# target NAME SOURCES FLAGS OPTIONS
#   NAME     the program, built as build-fuzz/NAME; its LLVMFuzzerTestOneInput lives in
#            fuzz/NAME.cpp, which is listed first among the sources
#   SOURCES  source files, relative to the project root, separated by spaces
#   FLAGS    extra compiler and linker flags (include folders, pkg-config output, ...)
#   OPTIONS  extra libFuzzer options (-max_len, -dict, ...)
# A function seeds_NAME DIR, when defined, writes the seed inputs into DIR.
NAMES=()
declare -A SOURCES FLAGS OPTIONS
target() { NAMES+=("$1"); SOURCES[$1]=$2; FLAGS[$1]=$3; OPTIONS[$1]=$4; }

target fuzz_DecoupeTexte \
  "fuzz/fuzz_DecoupeTexte.cpp DecoupeTexte/DecoupeTexte.cpp" \
  "-Iinclude" \
  "-max_len=1024"

# Byte 0 is the line width plus 2, bytes 1 and 2 choose the length (\377\377: the whole text).
seeds_fuzz_DecoupeTexte() {
  local d=$1
  printf '\026\377\377New Game\nContinue Game\nMagasin\nEditeur\nQuitter ' > "$d/menu"
  printf '\026\377\377   lead  two' > "$d/spaces"
  printf '\014\377\377abcdefghijklmnopqrstuvwxyz end' > "$d/long-word"
  printf '\026\377\377a\n\nb ' > "$d/empty-line"
  printf '\007\377\377word ' > "$d/full-line"
  printf '\002\377\377abc d' > "$d/width-zero"
  printf '\013\377\377ab\000cd ef\000' > "$d/nul"
  printf '\012\005\000hello world, a longer line' > "$d/partial"
  printf '\010\377\377aaa bbb ccc\tddd\r\neee  ' > "$d/mixed"
}

# Byte 0's bit 0 names the file ".wav" (1) or ".mid" (0); the rest is the file. The
# MIDI renderer is slow, so this target runs for two minutes at most.
target fuzz_audio_loader \
  "fuzz/fuzz_audio_loader.cpp audio/src/*.cpp" \
  "-Iaudio/include -Iaudio/src $(pkg-config --cflags --libs sdl fluidsynth) -pthread -ldl" \
  "-max_len=16384 -max_total_time=120"

seeds_fuzz_audio_loader() { /usr/bin/python3 fuzz/audio_loader_seeds.py "$1" .; }

# ---------------------------------------------------------------------------- running
run_target() {
  local name=$1
  if [ -z "${SOURCES[$name]+set}" ]; then
    echo "fuzz: unknown target '$name' (known: ${NAMES[*]})" >&2
    return 1
  fi

  echo "-- $name: building"
  # shellcheck disable=SC2086  # sources and flags are word lists
  if ! "$CXX" "${COMMON_FLAGS[@]}" ${FLAGS[$name]} ${SOURCES[$name]} -o "$OUT/$name"; then
    echo "fuzz: $name does not build" >&2
    return 1
  fi

  local corpus="$OUT/corpus-$name" log="$OUT/$name.log"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  if declare -F "seeds_$name" > /dev/null; then "seeds_$name" "$corpus"; fi

  echo "-- $name: fuzzing ($RUNS inputs at most, ${MAX_TIME}s at most)"
  local start end rc=0
  start=$(date +%s.%N)
  # shellcheck disable=SC2086
  "$OUT/$name" -runs="$RUNS" -max_total_time="$MAX_TIME" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$OUT/$name-" ${OPTIONS[$name]} "$corpus" > "$log" 2>&1 || rc=$?
  end=$(date +%s.%N)

  local inputs seconds
  inputs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  if [ "$rc" -ne 0 ] || grep -qE 'ERROR: |runtime error:|invariant broken' "$log"; then
    tail -n 60 "$log" >&2
    echo "fuzz: $name FAILED (exit status $rc) after ${inputs:-?} inputs in ${seconds}s; log in $log" >&2
    return 1
  fi
  echo "fuzz: $name ran ${inputs:-?} inputs in ${seconds}s with no report"
  if [ "${inputs:-0}" -lt "$RUNS" ]; then
    echo "fuzz: $name stopped by the time bound before $RUNS inputs" >&2
  fi
}

command -v "$CXX" > /dev/null || { echo "fuzz: $CXX not found (run scripts/setup.sh)" >&2; exit 1; }
mkdir -p "$OUT"
selected=("$@")
if [ ${#selected[@]} -eq 0 ]; then selected=("${NAMES[@]}"); fi

failed=0
for name in "${selected[@]}"; do
  run_target "$name" || failed=1
done
exit "$failed"
