#!/usr/bin/env bash
# Sets up, builds and starts the program from the folder that holds rsrc/.
#   as yourself    the setup script asks sudo for missing packages only; the program is
#                  built and started as you, and heard in your own sound server
#   through sudo   the packages are installed as root, then the program is built and
#                  started as the user who called sudo, in that user's session (runtime
#                  folder, display, home), so that it is heard in that user's sound server
#                  and build/ stays that user's
#   as root        (a container, CI: no SUDO_USER) everything runs as root
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  bash scripts/setup.sh
  # The account as the system knows it; of the environment, only what sudo kept of the
  # user's session is passed on, each variable by name, its value as it stands.
  if ! entry=$(getent passwd -- "$SUDO_USER"); then
    echo "run: the user who called sudo ($SUDO_USER) has no account here" >&2
    exit 1
  fi
  IFS=: read -r name _ uid gid _ home shell <<< "$entry"
  session=(HOME="$home" USER="$name" LOGNAME="$name" SHELL="${shell:-/bin/sh}" PATH=/usr/local/bin:/usr/bin:/bin)
  # The user's runtime folder holds the sound server's sockets (and the session bus).
  runtime=/run/user/$uid
  if [ -d "$runtime" ] && [ "$(stat -c %u -- "$runtime")" = "$uid" ]; then
    session+=(XDG_RUNTIME_DIR="$runtime")
    if [ -S "$runtime/bus" ]; then session+=(DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus"); fi
  fi
  for variable in DISPLAY WAYLAND_DISPLAY XAUTHORITY TERM COLORTERM LANG LANGUAGE LC_ALL; do
    if [ -n "${!variable:-}" ]; then session+=("$variable=${!variable}"); fi
  done
  if [ -z "${XAUTHORITY:-}" ] && [ -f "$home/.Xauthority" ]; then session+=(XAUTHORITY="$home/.Xauthority"); fi
  as_user=(setpriv --reuid="$uid" --regid="$gid" --init-groups --)
  if ! "${as_user[@]}" test -w . -a -x .; then
    echo "run: $name, who called sudo, cannot write in $PWD: the program is built and started as" \
         "$name, from a checkout of $name's own" >&2
    exit 1
  fi
  echo "run: building and starting the program as $name"
  exec "${as_user[@]}" env -i "${session[@]}" bash scripts/run.sh
fi

bash scripts/setup.sh
# A build tree left by a run as root (through sudo, before this script built as the user who
# called it) cannot be written by its user: say so rather than fail inside CMake.
if [ "$(id -u)" -ne 0 ] && [ -d build ] && [ -n "$(find build ! -user "$(id -u)" -print -quit 2>/dev/null)" ]; then
  printf 'run: build/ holds files that are not yours (built as root by an earlier run): remove it with\n  sudo rm -rf -- %q\nthen run this again\n' "$PWD/build" >&2
  exit 1
fi
# The program alone: the tests' toolchain is the test command's (it turns them on again).
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DTONARELLE_BENCH=OFF > /dev/null
cmake --build build -j"$(nproc)" --target tonarelle
exec ./build/tonarelle
