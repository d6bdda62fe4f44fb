#!/usr/bin/env bash
# How pw_capture dates a recording, against clicks placed by a native playback stream on a
# private PipeWire server (see pw_capture_check.py).
#   bench/pw_capture_check.sh [--seconds S] [--latency FRAMES] [--tool DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/pw_capture_check.py "$@"
