#!/usr/bin/env bash
# Processor use in percent of one core: idle over 10 s, and during channel 1's and channel 5's
# melodies, for one or more builds side by side, e.g. before and after a change (see idle_cpu.py).
#   bench/idle_cpu.sh [--runs N] [--idle SECONDS] [--tools DIR] [PROGRAM ...]
#   default: build/tonarelle, 3 runs
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/idle_cpu.py "$@"
