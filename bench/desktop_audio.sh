#!/usr/bin/env bash
# Note spacing, gaps and idle processor use on PipeWire and PulseAudio, for one or more
# builds side by side (see desktop_audio.py).
#   bench/desktop_audio.sh [--scales N] [--idle SECONDS] [--servers pipewire,pulseaudio] [PROGRAM ...]
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/desktop_audio.py "$@"
