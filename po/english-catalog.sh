#!/bin/sh
# Makes the English catalog LANG (en@quot or en@boldquot) from the
# template: every message translates to itself with its ASCII quotes
# `like this' and "like this" turned into typographic ones (set in bold
# for en@boldquot), and the lone quote marks that quote_arg looks up turned
# into the opening and closing marks. Writes the catalog source to PO and
# the compiled catalog to MO.
#   english-catalog.sh LANG POT PO MO
set -eu
lang=$1 pot=$2 po=$3 mo=$4

case $lang in
  en@quot) filter=quot open='‘' close='’' ;;
  en@boldquot) filter=boldquot open='‘\033[1m' close='\033[0m’' ;;
  *) echo "english-catalog.sh: no rule for $lang" >&2; exit 2 ;;
esac
open=$(printf "$open") close=$(printf "$close")

# The revision date is set to the template's date, so that the same
# template always gives the same catalog.
date=$(sed -n 's/^"POT-Creation-Date: \(.*\)\\n"$/\1/p' "$pot")
msginit --no-translator --locale="$lang" --input="$pot" --output-file=- 2>/dev/null |
  msgconv --to-code=UTF-8 |
  msgfilter --keep-header "$filter" |
  msgfilter --keep-header sed -e "s/^\`\$/$open/" -e "s/^'\$/$close/" |
  sed -e "s/^\"PO-Revision-Date: .*\\\\n\"\$/\"PO-Revision-Date: $date\\\\n\"/" >"$po.tmp"
mv "$po.tmp" "$po"
msgfmt --check --output-file="$mo" "$po"
