#!/bin/sh
# Regenerates the install(1) page from the program's --help and --version
# texts and the extra sections in install.h2m. The page is rewritten only
# when more than its date changed, so regenerating leaves a clean tree.
#   make-install-page.sh INSTALL_BINARY PAGE
set -eu
binary=$1 page=$2
here=$(cd "$(dirname "$0")" && pwd)
tmp="$page.new"
trap 'rm -f "$tmp"' EXIT

# The texts are taken untranslated, whatever the caller's locale.
LC_ALL=C LANGUAGE= help2man --no-info --section=1 \
  --name="copy files and set their attributes" \
  --include="$here/install.h2m" --output="$tmp" "$binary"

undated() { sed -e '/^\.TH /d' -e '/^\.\\" DO NOT MODIFY THIS FILE/d' "$1"; }
if [ -f "$page" ] && [ "$(undated "$page")" = "$(undated "$tmp")" ]; then
  echo "install.1 is up to date"
else
  mv "$tmp" "$page"
  echo "install.1 regenerated"
fi
