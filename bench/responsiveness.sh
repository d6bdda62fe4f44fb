#!/usr/bin/env bash
# Ping reply time and close-request-to-exit time during channel 5's melody, for one or more
# builds side by side, e.g. before and after a change (see responsiveness.py).
#   bench/responsiveness.sh [--runs N] [--tools DIR] [PROGRAM ...]     default: build/tonarelle, 3 runs
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/responsiveness.py "$@"
