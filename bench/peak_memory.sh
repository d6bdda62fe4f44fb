#!/usr/bin/env bash
# Peak memory over a session of every key, with the window presented through GL and through
# SDL's software renderer, for one or more builds side by side (see peak_memory.py).
#   bench/peak_memory.sh [--runs N] [--tools DIR] [PROGRAM[,NAME=VALUE...] ...]
#   default: build/tonarelle, 1 run
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/peak_memory.py "$@"
