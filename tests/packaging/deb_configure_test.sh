#!/usr/bin/env bash
# A build configured for the .deb package stops at configure when a
# program the package needs is missing, naming the program and the
# Debian package that holds it; cpack refuses a .deb from a build that
# was not configured for it (the refusal comes before anything is built).
#   deb_configure_test.sh SOURCE_DIR CMAKE C_COMPILER CXX_COMPILER GENERATOR
set -uo pipefail
src=${1:?usage: deb_configure_test.sh SOURCE_DIR CMAKE C_COMPILER CXX_COMPILER GENERATOR}
cmake=$2 cc=$3 cxx=$4 generator=$5
cpack=$(dirname "$cmake")/cpack

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# configure NAME ARGS...: a fresh build for the package under /usr; the
# status in $status, the output with its lines joined in $said.
configure() {
  local name=$1
  shift
  status=0
  "$cmake" -S "$src" -B "$work/$name" -G "$generator" -DBUILD_TESTING=OFF \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_INSTALL_PREFIX=/usr -DQUILLSET_PROGRAM_PREFIX=qs- "$@" >"$work/$name.log" 2>&1 || status=$?
  said=$(tr -s ' \n' '  ' <"$work/$name.log")
}
# refused NAME TEXT...: the last configure failed and said each TEXT.
refused() {
  local name=$1 text
  shift
  [[ $status != 0 ]] || { fail "$name: the configure succeeded"; return; }
  for text in "$@"; do
    [[ $said == *"$text"* ]] || { fail "$name: no [$text] in: $said"; return; }
  done
}

# A machine whose PATH has no msgfmt: a PATH of links to everything on
# this one's except msgfmt, and no search of the system's own directories.
mkdir "$work/path"
IFS=: read -ra entries <<<"$PATH"
for entry in "${entries[@]}"; do
  [[ -d $entry ]] || continue
  find "$entry" -maxdepth 1 ! -type d ! -name msgfmt -exec ln -s -t "$work/path" {} + 2>/dev/null
done
status=0
PATH=$work/path configure no-msgfmt -DQUILLSET_DEB_PACKAGE=ON -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF \
  -DQUILLSET_DPKG_SHLIBDEPS=/bin/true
refused no-msgfmt "msgfmt (Debian package gettext)" "apt-get install gettext"
# Only what is missing is named.
for tool in msginit msgconv msgfilter dpkg-shlibdeps; do
  [[ $tool == dpkg-shlibdeps ]] || command -v "$tool" >/dev/null || continue
  [[ $said != *"$tool ("* ]] || fail "no-msgfmt: names $tool, which is there: $said"
done

# A program named by its variable but missing there.
configure no-shlibdeps -DQUILLSET_DEB_PACKAGE=ON -DQUILLSET_DPKG_SHLIBDEPS="$work/none/dpkg-shlibdeps"
refused no-shlibdeps "dpkg-shlibdeps (Debian package dpkg-dev)" "QUILLSET_DPKG_SHLIBDEPS"

# With everything there, the same configure goes through.
if command -v dpkg-shlibdeps >/dev/null && command -v msgfmt >/dev/null; then
  configure complete -DQUILLSET_DEB_PACKAGE=ON
  [[ $status == 0 ]] || fail "complete: the configure failed: $said"
else
  echo "SKIP (one case): dpkg-shlibdeps or msgfmt is not installed, so a complete configure is not tried"
fi

# A build not configured for the package makes no .deb.
configure plain
if [[ $status != 0 ]]; then
  fail "plain: the configure failed: $said"
else
  status=0
  (cd "$work/plain" && "$cpack" -G DEB) >"$work/cpack.log" 2>&1 || status=$?
  said=$(tr -s ' \n' '  ' <"$work/cpack.log")
  refused cpack "-DQUILLSET_DEB_PACKAGE=ON"
  ! ls "$work/plain"/*.deb >/dev/null 2>&1 || fail "cpack made a package from a build not configured for it"
fi

((failures == 0)) || exit 1
echo "deb configure: all cases passed"
