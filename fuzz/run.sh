#!/usr/bin/env bash
# Runs the libFuzzer targets built in build-asan/ (CMake options TONARELLE_FUZZ and
# TONARELLE_SANITIZE, clang: AddressSanitizer and UndefinedBehaviorSanitizer; scripts/test.sh
# builds them) each until its coverage stops growing, within a time budget shared by all.
#
# An input fails when it takes more than 10 s of processor time or, as a hang that computes
# nothing, spends 120 s neither on a processor nor waiting for one; each target checks that
# itself as the input runs (see fuzz/UnitCpuLimit.h). libFuzzer's own -timeout is off: it
# counts the wall clock, which a busy machine stretches (an input that waited 151 s for a
# processor was failed by it once).
#
# A target stops when its coverage has not grown for FUZZ_PLATEAU seconds since its corpus
# was loaded (libFuzzer's "cov:", edges, and "ft:", features: edges with their hit counts,
# whose growth is what makes libFuzzer keep an input), or at its time cap: its own cap when
# it has one, else what is left of the budget, so the slow loader gets the time the
# wrapping target did not need. Corpora are kept between runs in build-asan/corpus/NAME;
# each run also reads the seeds (written afresh in build-asan/seeds/NAME) and the inputs
# kept from earlier crashes (fuzz/regressions/NAME without "fuzz_").
# Exits non-zero when a target is not built or when any run reports a problem, printing
# the input that reproduces it.
#
# Usage: fuzz/run.sh [target...]        all targets when none is named
# Environment:
#   FUZZ_BUDGET    seconds for all the targets together (default 80)
#   FUZZ_PLATEAU   seconds without new coverage before a target stops (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."

BUDGET=${FUZZ_BUDGET:-80}
PLATEAU=${FUZZ_PLATEAU:-20}
OUT=build-asan
# LeakSanitizer checks the process at its end, where the system libraries' own leaks (GLib's
# under FluidSynth 2.4, on Debian 13) are not ours: the unit tests' suppressions apply.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}

# ---------------------------------------------------------------------------- targets
# target NAME CAP OPTIONS
#   NAME     a program of fuzz/CMakeLists.txt
#   CAP      its own time cap in seconds, or "" for what is left of the budget
#   OPTIONS  extra libFuzzer options (-max_len, -dict, ...)
# A function seeds_NAME DIR, when defined, writes the seed inputs into DIR.
NAMES=()
declare -A CAP OPTIONS
target() { NAMES+=("$1"); CAP[$1]=$2; OPTIONS[$1]=$3; }

# Its coverage stops growing within seconds; the cap only bounds a slow machine.
target fuzz_DecoupeTexte 25 "-max_len=1024"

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

# Byte 0's bit 0 names the file ".wav" (1) or ".mid" (0); the rest is the file. Loading is
# slow (tens of inputs a second, WAV files at a few hertz far slower): this target gets the
# rest of the budget.
target fuzz_audio_loader "" "-max_len=16384"

seeds_fuzz_audio_loader() { /usr/bin/python3 fuzz/audio_loader_seeds.py "$1" .; }

# ---------------------------------------------------------------------------- running
# Last coverage figures in a libFuzzer log ("cov: 135 ft: 495"), or nothing yet.
coverage_of() { tail -c 4096 "$1" | grep -o 'cov: [0-9]* ft: [0-9]*' | tail -n 1; }

# run_target NAME SECONDS: fuzzes NAME for at most SECONDS, stopping earlier at a plateau.
run_target() {
  local name=$1 cap=$2
  local corpus="$OUT/corpus/$name" seeds="$OUT/seeds/$name" log="$OUT/logs/$name.log"
  local kept="fuzz/regressions/${name#fuzz_}" stop="$OUT/logs/$name.stop"
  mkdir -p "$corpus" "$OUT/logs" "$OUT/artifacts"
  rm -rf "$seeds" "$stop"
  mkdir -p "$seeds"
  if declare -F "seeds_$name" > /dev/null; then "seeds_$name" "$seeds"; fi
  local dirs=("$corpus" "$seeds")  # new inputs go to the first folder only
  if [ -d "$kept" ]; then dirs+=("$kept"); fi

  echo "-- $name: fuzzing for ${cap}s at most, until coverage is flat for ${PLATEAU}s" \
       "($(find "$corpus" -type f | wc -l) inputs in the kept corpus)"
  local start=$EPOCHREALTIME deadline=$((SECONDS + cap))
  # Once the stop file holds something, libFuzzer ends after the input in hand, prints
  # its figures and runs the exit handlers. Its own time bound is only a backstop, which
  # ends the run between inputs and fails none.
  # shellcheck disable=SC2086  # options are a word list
  "$OUT/fuzz/$name" -max_total_time=$((cap + 30)) -stop_file="$stop" -timeout=0 \
    -print_final_stats=1 -artifact_prefix="$OUT/artifacts/$name-" ${OPTIONS[$name]} \
    "${dirs[@]}" > "$log" 2>&1 &
  local pid=$! loaded="" cov="" last_cov="" last_growth=$SECONDS why=""
  while kill -0 "$pid" 2> /dev/null; do
    sleep 1
    [ -z "$why" ] || continue
    if (( SECONDS >= deadline )); then
      why="time cap (${cap}s)"
    elif [ -z "$loaded" ]; then
      # The plateau is timed from the end of the corpus replay (libFuzzer's INITED line).
      if grep -q 'INITED' "$log"; then loaded=1 last_growth=$SECONDS; fi
    else
      cov=$(coverage_of "$log")
      if [ -n "$cov" ] && [ "$cov" != "$last_cov" ]; then last_cov=$cov last_growth=$SECONDS; fi
      if (( SECONDS - last_growth >= PLATEAU )); then why="plateau (coverage flat for ${PLATEAU}s)"; fi
    fi
    if [ -n "$why" ]; then echo "$why" > "$stop"; fi
  done
  local rc=0
  wait "$pid" || rc=$?
  local seconds inputs
  seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')
  inputs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1)

  if [ "$rc" -ne 0 ] || grep -qE 'ERROR: |runtime error:|invariant broken' "$log"; then
    tail -n 60 "$log" >&2
    local reproducer
    reproducer=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    echo "fuzz: $name FAILED (exit status $rc) after ${inputs:-?} inputs in ${seconds}s; log in $log" >&2
    if [ -n "$reproducer" ]; then
      echo "fuzz: reproduce with: $OUT/fuzz/$name $reproducer" >&2
    fi
    return 1
  fi
  echo "fuzz: $name ran ${inputs:-?} inputs in ${seconds}s, reached ${cov:-no coverage figure}," \
       "stopped by the ${why:-time backstop}, no report"
}

selected=("$@")
if [ ${#selected[@]} -eq 0 ]; then selected=("${NAMES[@]}"); fi
for name in "${selected[@]}"; do
  if [ -z "${CAP[$name]+set}" ]; then
    echo "fuzz: unknown target '$name' (known: ${NAMES[*]})" >&2
    exit 1
  fi
done

for name in "${selected[@]}"; do
  if [ ! -x "$OUT/fuzz/$name" ]; then
    echo "fuzz: $OUT/fuzz/$name is not built; build the targets with" >&2
    echo "  cmake -S . -B $OUT -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DTONARELLE_SANITIZE=ON -DTONARELLE_FUZZ=ON -DTONARELLE_BENCH=OFF" >&2
    echo "  cmake --build $OUT --target fuzz_targets" >&2
    exit 1
  fi
done

failed=0
budget_end=$((SECONDS + BUDGET))
for name in "${selected[@]}"; do
  left=$((budget_end - SECONDS))
  cap=${CAP[$name]:-$left}
  if (( cap > left )); then cap=$left; fi
  if (( cap < 1 )); then cap=1; fi
  run_target "$name" "$cap" || failed=1
done
exit "$failed"
