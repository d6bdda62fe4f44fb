#!/usr/bin/env bash
# Latency from the space key to channel 1's first note, first press and later presses, for one
# or more builds side by side, e.g. before and after a change (see latency.py).
#   bench/latency.sh [--runs ROUNDS] [--presses N] [--tools DIR] [PROGRAM ...]
#   default: build/tonarelle, 3 rounds of 3 presses
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/latency.py "$@"
