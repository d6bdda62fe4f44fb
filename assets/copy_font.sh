#!/usr/bin/env bash
# Copies the program's font, Roboto Regular from Debian's fonts-roboto-unhinted
# (Apache License 2.0), to rsrc/font/SAOUITT-Regular.ttf, the name the program
# opens, and puts its licence beside it in rsrc/font/LICENSE-Roboto.txt.
# Installs the package first if it is missing (as root, or through sudo).
#   bash assets/copy_font.sh        # from anywhere; writes into the project
set -euo pipefail

PACKAGE=fonts-roboto-unhinted
SOURCE=/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Regular.ttf
COPYRIGHT=/usr/share/doc/$PACKAGE/copyright
APACHE=/usr/share/common-licenses/Apache-2.0

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dest="$root/rsrc/font"

if ! dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -q "ok installed"; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "$PACKAGE"
fi

mkdir -p "$dest"
install -m 0644 "$SOURCE" "$dest/SAOUITT-Regular.ttf"
{
  echo "rsrc/font/SAOUITT-Regular.ttf is Roboto Regular, unmodified, renamed only."
  echo "Taken from $SOURCE"
  echo "in the Debian package $PACKAGE, version $(dpkg-query -W -f='${Version}' "$PACKAGE")."
  echo "Roboto is Copyright 2011-2015 Google Inc. and is licensed under the Apache License,"
  echo "Version 2.0, whose full text follows the package's copyright file below."
  echo
  echo "==================== $COPYRIGHT ===================="
  cat "$COPYRIGHT"
  echo
  echo "==================== $APACHE ===================="
  cat "$APACHE"
} > "$dest/LICENSE-Roboto.txt"
echo "copy_font: wrote $dest/SAOUITT-Regular.ttf and $dest/LICENSE-Roboto.txt"
