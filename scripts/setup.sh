#!/usr/bin/env bash
# Installs the Debian packages the project needs, on Debian 12 or 13. Run as yourself: it asks
# sudo for the packages that are missing, and only for them (as root it installs directly).
# apt-get update runs only when something is missing and the package lists are not fresh
# (an hour), so a second run is quick.
#   setup.sh           what building and running the program need, nothing more (the run
#                      command)
#   setup.sh --builds  also what building every test tree needs: GoogleTest, clang with its
#                      sanitizer runtimes, linker and symbolizer, valgrind (the test command
#                      builds while the rest installs)
#   setup.sh --tests   all of that, and the tests' tools: a real X server, keys, screenshots,
#                      recordings, and the sound servers the tests start, each of its own
#                      (PipeWire with WirePlumber and its PulseAudio server, and the
#                      PulseAudio daemon of other desktops); not for a desktop, which has its own
# Package names are those of both releases (libclang-rt-dev and llvm are the defaults'
# metapackages: clang 14 on Debian 12, clang 19 on 13).
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake pkg-config
  # the program's libraries
  libsdl1.2-compat-dev libsdl-image1.2-dev libsdl-ttf2.0-dev libfluidsynth-dev libx11-dev
  # the native PipeWire output (PipeWire's stream API)
  libpipewire-0.3-dev libspa-0.2-dev
  # the SoundFont the piano plays
  fluid-soundfont-gm
)
if [ -n "${1:-}" ]; then
  PACKAGES+=(
    # the test trees (libgmock-dev: Debian's GTest CMake package refers to its files; lld: the
    # checking trees link with it; llvm: llvm-symbolizer, which names the lines of a
    # sanitizer's report; valgrind: configuring a tree looks for it, to add the session under
    # memcheck; libxext-dev: the screenshot tool's shared memory)
    libgtest-dev libgmock-dev clang libclang-rt-dev lld llvm valgrind libxext-dev
  )
fi
if [ "${1:-}" = "--tests" ]; then
  PACKAGES+=(
    # a lighter SoundFont (the benchmarks compare it with the default)
    timgm6mb-soundfont
    # end-to-end tests: a real X server, keys, screenshots, recordings; Pillow reads the
    # pictures the screens are compared with (and regenerates them: assets/make_pictures.py)
    xvfb xdotool x11-utils python3 python3-numpy python3-pil
    fluidsynth
    # the sound servers the tests start, each of its own
    pipewire pipewire-bin pipewire-pulse wireplumber pulseaudio-utils dbus-daemon pulseaudio
    # a Wayland compositor that a test can take away from the program (e2e_wayland_lost)
    weston
    # the installed program's test (e2e_install): its desktop entry, metadata and manual page
    desktop-file-utils appstream man-db
    # a desktop user who runs the run command through sudo (e2e_desktop_user), in a copy of
    # the files git tracks
    sudo git
    # a load that keeps every core computing beside the test command (scripts/test_beside_load.sh)
    stress-ng
  )
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages already installed"
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo > /dev/null; then
    echo "setup: these packages are missing: ${missing[*]}"
    echo "setup: installing them needs root: install sudo (as root: apt-get install sudo, and add yourself to the group sudo), or run this as root"
    exit 1
  fi
  SUDO=(sudo)
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The lists are fresh when this script updated them within the hour.
stamp=/var/tmp/tonarelle-apt-update.stamp
if [ -z "$(find "$stamp" -mmin -60 2>/dev/null)" ]; then
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" touch "$stamp"
fi
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
