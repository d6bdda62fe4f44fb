#!/usr/bin/env bash
# Latency from the space key to channel 1's first note, first and second time (see latency.py).
#   bench/latency.sh [path/to/tonarelle] [rounds]     default: build/tonarelle, 3 rounds
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/latency.py "$@"
