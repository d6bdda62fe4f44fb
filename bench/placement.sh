#!/usr/bin/env bash
# Where channel 1's notes land at a real PipeWire server's sink against the moments the
# program called them, for one or more builds side by side (see placement.py).
#   bench/placement.sh [--melodies N] [--rounds R] [--capture-latency FRAMES] [--force-quantum FRAMES]
#                      [--force-rate HZ] [--keep DIR] [PROGRAM ...]
#   default: build/tonarelle, 100 melodies over 5 rounds
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/placement.py "$@"
