#!/usr/bin/env bash
# Processor use of the idle program over 10 s, in percent of one core (see idle_cpu.py).
#   bench/idle_cpu.sh [path/to/tonarelle] [seconds]     default: build/tonarelle, 10 s
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/idle_cpu.py "$@"
