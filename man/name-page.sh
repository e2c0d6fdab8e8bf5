#!/bin/sh
# Writes a manual page compressed, with the programs it names (test, [
# and install) renamed with the installation's program prefix: in the
# title, the NAME line, bold requests and words, cross references and the
# command lines of the examples. Prose that merely says "test" is left.
# The pages name the private directory of plain names as a default
# installation has it; PRIVATE_DIR, when given, is the installation's.
#   name-page.sh GZIP PREFIX PAGE OUTPUT.gz [PRIVATE_DIR]
set -eu
gzip=$1 prefix=$2 page=$3 output=$4 private_dir=${5:-/usr/local/libexec/quillset/bin}
# The directory may hold any character: it is written for roff (a
# backslash as \e, a hyphen as \-), then escaped for sed's replacement.
private=$(printf '%s\n' "$private_dir" | sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e 's/[|&\\]/\\&/g')
# A prefix is letters, digits and ".", "_", "+", "-" (checked by the
# build), so it can stand in a sed replacement as it is.
upper=$(printf '%s' "$prefix" | tr '[:lower:]' '[:upper:]')
p=$prefix
# -n leaves out the name and time stamp: the same page packs the same.
sed -e "s/^\.TH \(TEST\|INSTALL\) /.TH $upper\1 /" \
  -e "s/^test, \[ \\\\-/${p}test, ${p}[ \\\\-/" \
  -e "s/^install \\\\-/${p}install \\\\-/" \
  -e "s/^\(\.B[RI]\{0,1\} \{1,\}\"\{0,1\}\)\(\.\/\)\{0,1\}\(test\|install\|\[\)\([ \"]\|$\)/\1\2${p}\3\4/" \
  -e "s/\\\\fB\(test\|install\|\[\)\\\\fR/\\\\fB${p}\1\\\\fR/g" \
  -e "s/^\(if \)\{0,1\}\(test\|install\|\[\) /\1${p}\2 /" \
  -e "s|^\.I /usr/local/libexec/quillset/bin\$|.I $private|" \
  "$page" | "$gzip" -9nc >"$output"
