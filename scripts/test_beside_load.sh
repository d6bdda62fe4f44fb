#!/usr/bin/env bash
# Runs the test command (scripts/test.sh) beside a load that keeps every core computing at
# the usual priority, as a build or a second test run beside it would: stress-ng with one
# busy worker a core, for MINUTES (15 by default) or until the command ends, whichever is
# first. The command must pass there as on a quiet machine, in bounded time and without a
# retry: the timing tests read exact clocks (the audio trace, the kernel's records), not
# the wall clock, and its background work keeps a share of the processor.
#
# At the end it prints the command's own summary (stages, retries), its time, and what the
# load did meanwhile; its whole output is also in build/test-beside-load.log.
#
# Usage: bash scripts/test_beside_load.sh [MINUTES]    (as root, like the test command)
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:-15}
if ! [[ "$minutes" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bash scripts/test_beside_load.sh [MINUTES]   (a whole number of minutes, 15 by default)" >&2
  exit 2
fi

# stress-ng comes with the tests' tools.
if ! command -v stress-ng > /dev/null; then bash scripts/setup.sh --tests; fi

mkdir -p build
log=build/test-beside-load.log
load_log=build/test-beside-load.stress.log
cores=$(nproc)
echo "load: stress-ng --cpu $cores for $minutes min (before it: load average $(cut -d' ' -f1-3 /proc/loadavg))"

# In this session, so that the load competes with every process of the command one by one:
# with sched_autogroup on (Debian's default), the kernel first shares the processor between
# sessions, and a load in a session of its own left the command's idle-priority work its
# pace (it took 64 % of the machine). In a process group of its own (job control), so that
# ending it ends every worker and nothing else.
set -m
stress-ng --cpu "$cores" --timeout "${minutes}m" --metrics-brief > "$load_log" 2>&1 &
load=$!
set +m
load_start=$SECONDS
end_load() {
  if kill -0 "$load" 2> /dev/null; then kill -TERM -- "-$load" 2> /dev/null || true; fi
  wait "$load" 2> /dev/null || true
}
trap end_load EXIT

start=$SECONDS
status=0
bash scripts/test.sh 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
took=$((SECONDS - start))

if kill -0 "$load" 2> /dev/null; then
  load_state="the load ran throughout"
else
  load_state="the load ended after $((SECONDS - load_start)) s, before the command"
fi
end_load
trap - EXIT

echo "== beside the load"
echo "   stress-ng: $(grep -E 'cpu +[0-9]' "$load_log" | tail -n 1 | sed -E 's/^.*\] +//;s/ +/ /g' || true)"
echo "   (stress-ng's columns: stressor, bogo ops, real time, usr time, sys time, bogo ops/s real, bogo ops/s usr+sys)"
echo "   $load_state"
grep -E '^(retries: none|retried: )' "$log" | sed 's/^/   /' || true
echo "   test command: status $status after $took s beside stress-ng --cpu $cores"
exit "$status"
