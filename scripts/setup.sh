#!/usr/bin/env bash
# Installs every Debian package the project needs. Runs as root (or through sudo).
# apt-get update runs only when something is missing and the package lists are not fresh
# (an hour), so a second run is quick.
#   setup.sh           what building, running and most tests need
#   setup.sh --builds  only what building every tree needs (the test command builds
#                      while the rest installs)
#   setup.sh --tests   also a sound server for the tests that listen where users listen
#                      (PipeWire with WirePlumber and its PulseAudio server, and the
#                      PulseAudio daemon of other desktops, each test
#                      starting one of its own); not for a desktop, which has its own
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake pkg-config
  # the program's libraries
  libsdl1.2-compat-dev libsdl-image1.2-dev libsdl-ttf2.0-dev libfluidsynth-dev libx11-dev libxext-dev
  # the native PipeWire output (PipeWire's stream API)
  libpipewire-0.3-dev libspa-0.2-dev
  # tests and fuzzing (libgmock-dev: Debian's GTest CMake package refers to its files; lld:
  # the checking trees link with it; valgrind: configuring a tree looks for it, to add the
  # session under memcheck)
  libgtest-dev libgmock-dev clang libclang-rt-14-dev lld valgrind
)
if [ "${1:-}" != "--builds" ]; then
  PACKAGES+=(
    # the SoundFonts the piano plays
    fluid-soundfont-gm timgm6mb-soundfont
    # end-to-end tests: a real X server, keys, screenshots, recordings; Pillow reads the
    # pictures the screens are compared with (and regenerates them: assets/make_pictures.py)
    xvfb xdotool x11-utils python3 python3-numpy python3-pil
    fluidsynth
  )
fi
if [ "${1:-}" = "--tests" ]; then
  PACKAGES+=(pipewire pipewire-bin pipewire-pulse wireplumber pulseaudio-utils dbus-daemon pulseaudio)
  # a Wayland compositor that a test can take away from the program (e2e_wayland_lost)
  PACKAGES+=(weston)
  # a load that keeps every core computing beside the test command (scripts/test_beside_load.sh)
  PACKAGES+=(stress-ng)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages already installed"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The lists are fresh when this script updated them within the hour.
stamp=/var/tmp/tonarelle-apt-update.stamp
if [ -z "$(find "$stamp" -mmin -60 2>/dev/null)" ]; then
  $SUDO apt-get update -qq
  $SUDO touch "$stamp"
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
