#!/usr/bin/env bash
# Runs one of the README's two commands on a minimal Debian of a given release, as a
# newcomer's machine would: a debootstrap minbase system with sudo and a user who may use
# it, a clean clone of this checkout's committed HEAD in that user's home, and the command
# run there by that user from a login shell.
#
#   bash scripts/debian.sh [--keep] RELEASE COMMAND     (as root)
#     RELEASE  12 (bookworm) or 13 (trixie)
#     COMMAND  run   bash scripts/run.sh: without a display the program ends on its
#                    display message, which is the expected end; clang and valgrind must
#                    not have been installed
#              test  bash scripts/test.sh: its status is this script's
#     --keep   leaves the system folder in place (under /var/tmp) for a look afterwards
#
# Kept between runs under /var/cache/tonarelle/debian-RELEASE/: the base system as a
# tarball (remade after a week, so that it stays close to a fresh install) and apt's
# package cache, bind-mounted as the system's /var/cache/apt/archives. Each run unpacks
# the base into a fresh folder, so it starts from a minimal system. Runs of one release
# take turns (they share the cache); runs of different releases may go side by side.
set -euo pipefail

readonly BASE_RECIPE=1          # raise when the base system's recipe changes
readonly BASE_MAX_AGE_DAYS=7
readonly CACHE=/var/cache/tonarelle
readonly USER_NAME=newcomer
readonly CHECKOUT_NAME=tonarelle

usage() {
  echo "usage: bash scripts/debian.sh [--keep] 12|13 run|test" >&2
  exit 2
}

KEEP=false
ARGS=()
for arg in "$@"; do
  case $arg in
    --keep) KEEP=true ;;
    *) ARGS+=("$arg") ;;
  esac
done
[ ${#ARGS[@]} -eq 2 ] || usage
RELEASE=${ARGS[0]}
COMMAND=${ARGS[1]}
case $RELEASE in
  12) SUITE=bookworm ;;
  13) SUITE=trixie ;;
  *) usage ;;
esac
case $COMMAND in
  run | test) ;;
  *) usage ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "debian.sh: runs as root (it makes a system folder and mounts into it)" >&2
  exit 2
fi

say() { echo "debian $RELEASE: $*"; }
fail() { say "FAILED: $*"; exit 1; }

# The repository this script is part of, and its committed HEAD (what the clone gets).
# Its owner may be someone else than root (a CI checkout): git is told to read it all the
# same, since whoever runs this script as root trusts that repository already.
SCRIPT_DIR=$(cd "$(dirname "$0")" && pwd)
git_trusting() { git -c safe.directory='*' "$@"; }
SOURCE=$(git_trusting -C "$SCRIPT_DIR" rev-parse --show-toplevel)
git_source() { git_trusting -C "$SOURCE" "$@"; }
COMMIT=$(git_source rev-parse HEAD)

# The Debian mirror (and security mirror) this machine's apt uses; only a plain http(s)
# address is taken, since it is written into the system's apt sources.
host_mirror() {
  local suffix=$1 files=() uri
  shopt -s nullglob
  files=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  shopt -u nullglob
  [ ${#files[@]} -gt 0 ] || return 0
  uri=$(sed -n -E -e 's/^[[:space:]]*URIs:[[:space:]]*//p' \
                  -e 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+).*/\2/p' \
                  "${files[@]}" 2>/dev/null | tr -s ' \t' '\n' |
        grep -E "^https?://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~-]+)*/$suffix/?\$" | head -n 1 || true)
  echo "${uri%/}"
}
MIRROR=$(host_mirror debian)
MIRROR=${MIRROR:-http://deb.debian.org/debian}
SECURITY_MIRROR=$(host_mirror debian-security)
SECURITY_MIRROR=${SECURITY_MIRROR:-http://deb.debian.org/debian-security}

RELEASE_CACHE=$CACHE/debian-$RELEASE
BASE=$RELEASE_CACHE/base-$BASE_RECIPE.tar
ARCHIVES=$RELEASE_CACHE/archives
mkdir -p "$ARCHIVES/partial"

WORK=""
ROOT=""
JOB=""            # the process group of the step that runs now
cleaned=false

# Every process whose root is the system folder (the command's daemons among them).
processes_inside() {
  local proc
  for proc in /proc/[0-9]*; do
    if [ "$(readlink "$proc/root" 2>/dev/null)" = "$ROOT" ]; then echo "${proc#/proc/}"; fi
  done
}

mounts_inside() {
  local target
  findmnt -rn -o TARGET | while read -r target; do
    case $target in "$ROOT" | "$ROOT"/*) echo "$target" ;; esac
  done
}

stop_processes_inside() {
  local pids
  pids=$(processes_inside)
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    sleep 0.5
    pids=$(processes_inside)
    [ -n "$pids" ] || return 0
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
  sleep 0.5
}

unmount_all() {
  [ -n "$ROOT" ] || return 0
  [ -n "$(mounts_inside)" ] || return 0
  stop_processes_inside
  umount -R "$ROOT" 2>/dev/null || { sleep 1; stop_processes_inside; umount -R "$ROOT"; } || true
}

cleanup() {
  local status=$?
  $cleaned && return
  cleaned=true
  trap '' INT TERM HUP
  if [ -n "$JOB" ]; then
    kill -TERM -- "-$JOB" 2>/dev/null || true
    wait "$JOB" 2>/dev/null || true
  fi
  unmount_all
  if [ -n "$ROOT" ] && [ -n "$(mounts_inside)" ]; then
    say "could not unmount (left in place, with $WORK):"
    mounts_inside
    [ "$status" -ne 0 ] || status=1
  elif [ -n "$WORK" ]; then
    if $KEEP; then
      say "kept the system in $ROOT (remove it with: rm -rf $WORK)"
    else
      rm -rf --one-file-system "$WORK"
    fi
  fi
  say "ended with status $status after $SECONDS s in all"
  exit "$status"
}
trap cleanup EXIT
stopped() { say "stopped by SIG$1: ending the command and unmounting"; exit "$2"; }
trap 'stopped INT 130' INT
trap 'stopped TERM 143' TERM
trap 'stopped HUP 129' HUP

# Runs a step in a process group of its own and waits for it, so that a signal reaches
# the trap at once and the trap can end the whole step. The lock (descriptor 9) stays here.
set -m
step() {
  "$@" 9>&- &
  JOB=$!
  local status=0
  wait "$JOB" || status=$?
  JOB=""
  return "$status"
}

in_system() { chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

mount_root_and_cache() {
  # The folder is made a private mount of its own first: nothing mounted below it then
  # reaches the host's mounts, and one umount -R takes everything away.
  mount --bind "$ROOT" "$ROOT"
  mount --make-private "$ROOT"
  mkdir -p "$ROOT/var/cache/apt/archives"
  mount --bind "$ARCHIVES" "$ROOT/var/cache/apt/archives"
}

# /proc, /sys, /dev and its pts and shm, /run, and /tmp as a booted system of the release
# has them (Debian 13 keeps /tmp in memory, Debian 12 on the disk).
mount_system_folders() {
  mount -t proc -o nosuid,nodev,noexec proc "$ROOT/proc"
  mount --rbind /sys "$ROOT/sys"
  mount --make-rslave "$ROOT/sys"
  mount --bind /dev "$ROOT/dev"
  mount --make-slave "$ROOT/dev"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5,nosuid,noexec devpts "$ROOT/dev/pts"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$ROOT/dev/shm"
  mount -t tmpfs -o mode=0755,nosuid,nodev,size=20% tmpfs "$ROOT/run"
  mkdir -m 1777 "$ROOT/run/lock"
  # logind's folders, there on every booted Debian: WirePlumber 0.4 (Debian 12) watches them
  # and, where they are missing, leaves its server at once (no stream is then linked).
  mkdir -p "$ROOT/run/systemd/seats" "$ROOT/run/systemd/sessions" "$ROOT/run/systemd/users"
  if [ "$RELEASE" -ge 13 ]; then
    mount -t tmpfs -o mode=1777,nosuid,nodev,size=50%,nr_inodes=1m tmpfs "$ROOT/tmp"
  fi
  cp -L --remove-destination /etc/resolv.conf "$ROOT/etc/resolv.conf"
}

# The machine's name as an installed system has it (sudo looks it up); it is the host's,
# since the system shares its kernel.
name_the_system() {
  local name
  name=$(cat /proc/sys/kernel/hostname)
  [[ $name =~ ^[A-Za-z0-9][A-Za-z0-9.-]*$ ]] || return 0
  echo "$name" > "$ROOT/etc/hostname"
  grep -qwF -- "$name" "$ROOT/etc/hosts" 2>/dev/null || printf '127.0.1.1\t%s\n' "$name" >> "$ROOT/etc/hosts"
}

megabytes() { du -sxm --exclude="$ROOT/var/cache/apt/archives" "$1" | cut -f1; }
cache_megabytes() { du -sm "$ARCHIVES" | cut -f1; }

# A step of the base's making, its output added to WORK/LOG, shown when it fails.
logged() {
  local log=$WORK/$1
  shift
  if ! step "$@" >> "$log" 2>&1; then
    tail -n 30 "$log"
    fail "$* (its log: $log, kept with --keep)"
  fi
}

# debootstrap's minimal system, brought up to date from the release's -updates and
# security suites, with sudo and a user who may use it without a password.
make_base() {
  if ! command -v debootstrap > /dev/null; then
    say "installing debootstrap on this machine"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap debian-archive-keyring
  fi
  say "making the base system: debootstrap --variant=minbase $SUITE from $MIRROR"
  mount_root_and_cache
  logged debootstrap.log debootstrap --variant=minbase "$SUITE" "$ROOT" "$MIRROR"
  mount_system_folders
  rm -f "$ROOT/etc/apt/sources.list"
  cat > "$ROOT/etc/apt/sources.list.d/debian.sources" << EOF
Types: deb
URIs: $MIRROR
Suites: $SUITE $SUITE-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $SECURITY_MIRROR
Suites: $SUITE-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  # apt-get keeps what it downloads by default, apt does not: both keep it here, since
  # the folder is this machine's cache.
  echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' > "$ROOT/etc/apt/apt.conf.d/10keep-downloaded-packages"
  logged base-apt.log in_system apt-get update -qq
  logged base-apt.log in_system apt-get dist-upgrade -y -qq
  logged base-apt.log in_system apt-get install -y -qq sudo
  in_system useradd --create-home --shell /bin/bash "$USER_NAME"
  echo "$USER_NAME ALL=(ALL:ALL) NOPASSWD: ALL" > "$ROOT/etc/sudoers.d/$USER_NAME"
  chmod 0440 "$ROOT/etc/sudoers.d/$USER_NAME"
  unmount_all
  # Written aside and renamed, so that a run stopped halfway leaves no half tarball.
  tar --numeric-owner --xattrs --xattrs-include='*' -C "$ROOT" -cf "$BASE.partial" .
  mv "$BASE.partial" "$BASE"
  find "$RELEASE_CACHE" -maxdepth 1 -name 'base-*.tar*' ! -name "$(basename "$BASE")" -delete
}

# One run of a release at a time: the package cache and the base are shared.
exec 9> "$RELEASE_CACHE/lock"
if ! flock -n 9; then
  say "waiting for another run of debian $RELEASE to end"
  flock 9
fi

WORK=$(mktemp -d "/var/tmp/tonarelle-debian-$RELEASE.XXXXXX")
ROOT=$WORK/root
mkdir "$ROOT"
say "testing commit $(git_source log -1 --format='%h %s' "$COMMIT")"
if [ -n "$(git_source status --porcelain --untracked-files=no)" ]; then
  say "note: this checkout has changes that are not committed; the clone has only what is"
fi

started=$SECONDS
cache_before=$(cache_megabytes)
if [ -n "$(find "$BASE" -mtime -"$BASE_MAX_AGE_DAYS" 2> /dev/null)" ]; then
  tar --numeric-owner --xattrs --xattrs-include='*' -C "$ROOT" -xpf "$BASE"
  mount_root_and_cache
  mount_system_folders
  say "base system ready (from cache, $BASE) in $((SECONDS - started)) s"
else
  make_base
  mount_root_and_cache
  mount_system_folders
  say "base system ready (made, $(($(cache_megabytes) - cache_before)) MB downloaded, kept in $BASE) in $((SECONDS - started)) s"
fi

name_the_system

started=$SECONDS
user_id=$(in_system id -u "$USER_NAME")
group_id=$(in_system id -g "$USER_NAME")
home=$ROOT/home/$USER_NAME
git_trusting -c advice.detachedHead=false clone --quiet --no-hardlinks --upload-pack="git -c safe.directory='*' upload-pack" "$SOURCE" "$home/$CHECKOUT_NAME"
git -C "$home/$CHECKOUT_NAME" -c advice.detachedHead=false checkout --quiet "$COMMIT"
chown -R "$user_id:$group_id" "$home/$CHECKOUT_NAME"
say "clone of ${COMMIT:0:7} in /home/$USER_NAME/$CHECKOUT_NAME (user $USER_NAME, uid $user_id) in $((SECONDS - started)) s"

installed_packages() { in_system dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }'; }
installed_kilobytes() { in_system dpkg-query -W -f '${db:Status-Abbrev} ${Installed-Size}\n' | awk '$1 == "ii" { s += $2 } END { print int(s) }'; }

packages_before=$(installed_packages | wc -l)
installed_before=$(installed_kilobytes)
disk_before=$(megabytes "$ROOT")
cache_before=$(cache_megabytes)
# The whole output is kept; the screen leaves out dpkg's lines for each package.
LOG=$RELEASE_CACHE/$COMMAND.log
say "running 'bash scripts/$COMMAND.sh' as $USER_NAME in ~/$CHECKOUT_NAME (a login shell, no display)"
started=$SECONDS
status=0
# A login environment of the user's own: nothing of this shell's (no DISPLAY, no
# XDG_RUNTIME_DIR) goes in. No standard input, as in CI.
step bash -c 'set -o pipefail
  chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM="$2" runuser -l "$3" -c "cd $4 && bash scripts/$5.sh" < /dev/null 2>&1 | tee "$6" |
  { grep --line-buffered -v -E "$7" || true; }' \
  run-as-user "$ROOT" "${TERM:-dumb}" "$USER_NAME" "$CHECKOUT_NAME" "$COMMAND" "$LOG" \
  '^(Selecting previously unselected|Preparing to unpack|Unpacking|Setting up|Processing triggers|\(Reading database)' \
  || status=$?
elapsed=$((SECONDS - started))
# What the command left: its daemons are ended first, as a logout would.
stop_processes_inside
# The package cache keeps what can still be downloaded, so it does not grow without end.
in_system apt-get autoclean -qq > /dev/null 2>&1 || true
packages_added=$(($(installed_packages | wc -l) - packages_before))
installed_added=$((($(installed_kilobytes) - installed_before) / 1024))
disk_added=$(($(megabytes "$ROOT") - disk_before))
downloaded=$(($(cache_megabytes) - cache_before))

echo
say "'bash scripts/$COMMAND.sh' ended with status $status after $elapsed s (its whole output: $LOG)"
say "it installed $packages_added packages ($installed_added MB installed), downloaded $downloaded MB (apt's cache held $cache_before MB before)"
say "disk it left: $disk_added MB in the system (the clone, its build and the packages; apt's cache apart)"

if [ "$COMMAND" = test ]; then
  say "the test command's last lines:"
  tail -n 25 "$LOG" | sed 's/^/    /'
  exit "$status"
fi

# run: with no display the program's expected end is its display message and status 1.
verdict=0
if [ -x "$home/$CHECKOUT_NAME/build/tonarelle" ]; then
  say "built: build/tonarelle"
else
  say "FAILED: build/tonarelle was not built"
  verdict=1
fi
if [ "$status" -eq 1 ] && grep -q '^Unable to init SDL: ' "$LOG"; then
  say "the program ended on its display message (\"$(grep -m 1 '^Unable to init SDL: ' "$LOG")\", status 1): the expected end without a display"
else
  say "FAILED: the program did not end on its display message with status 1 (status $status)"
  verdict=1
fi
toolchain=$(installed_packages | grep -E '^(clang(-[0-9]+)?|valgrind)$' | paste -s -d ' ' || true)
if [ -n "$toolchain" ]; then
  say "FAILED: the run command installed the test toolchain: $toolchain"
  verdict=1
else
  say "neither clang nor valgrind was installed"
fi
exit "$verdict"
