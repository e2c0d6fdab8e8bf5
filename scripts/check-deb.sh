#!/usr/bin/env bash
# Builds the .deb package in a fresh build directory configured as a
# distribution would (prefix /usr, the distribution's compiler and linker
# flags from the environment), checks it with lintian and checks what it
# holds. The package names its programs with the prefix qs- and keeps the
# plain names in /usr/libexec/quillset/bin, so that no file of it is one
# that the system's packages own; scripts/check-deb-install.sh installs it.
#   scripts/check-deb.sh [BUILD_DIR]   (default build/deb)
set -euo pipefail
# The staging directories get the creating process's mask; a package
# wants them 0755 whatever the caller's mask is.
umask 022
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/deb}

# The configure checks for the tools the package itself needs.
for tool in cpack dpkg-deb dpkg-buildflags file lintian; do
  command -v "$tool" >/dev/null 2>&1 || { echo "check-deb: $tool not found" >&2; exit 2; }
done

# The directory is made afresh; one that this script did not make is left
# alone.
marker=.made-by-check-deb
if [[ -e $build && ! -e $build/$marker ]]; then
  echo "check-deb: $build exists and was not made by this script; name another directory" >&2
  exit 2
fi
rm -rf "$build"
mkdir -p "$build"
: >"$build/$marker"

# The flags come in through the environment, which CMake reads at the
# first configure (the preprocessor flags along with the compiler's, as it
# reads no CPPFLAGS); build type None adds no flags of its own.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { dpkg-buildflags --get "$1"; }
CFLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" CXXFLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  LDFLAGS=$(flags LDFLAGS) \
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUILLSET_PROGRAM_PREFIX=qs- -DQUILLSET_DEB_PACKAGE=ON -DBUILD_TESTING=OFF >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/quillset_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/quillset_*.deb)
echo "== $deb"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

# The package is unpacked (not installed) to look at what it would put
# where: the catalogs lie where the programs look for them.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb --extract "$deb" "$unpacked"
localedir=$(sed -n 's/^QUILLSET_LOCALEDIR:PATH=//p' "$build/CMakeCache.txt")
for program in qs-test qs-install; do
  grep -qaF "$localedir" "$unpacked/usr/bin/$program" ||
    { echo "check-deb: usr/bin/$program does not look in $localedir" >&2; exit 1; }
done
for lang in en@quot en@boldquot; do
  [[ -f $unpacked$localedir/$lang/LC_MESSAGES/quillset.mo ]] ||
    { echo "check-deb: no $lang catalog in $localedir" >&2; exit 1; }
done
# The unpacked package's own programs, by path, under both sets of names.
for bin in "$unpacked/usr/bin/qs-" "$unpacked/usr/libexec/quillset/bin/"; do
  "${bin}test" -n x || { echo "check-deb: ${bin}test does not run" >&2; exit 1; }
  # shellcheck disable=SC2288  # the program named [, run by path
  "${bin}[" -n x "]" || { echo "check-deb: ${bin}[ does not run" >&2; exit 1; }
  "${bin}install" --version >/dev/null || { echo "check-deb: ${bin}install does not run" >&2; exit 1; }
done
# Beside the system's programs: no file or link of the package is one that
# an installed package owns.
while read -r name; do
  if owner=$(dpkg-query -S "$name" 2>/dev/null) && [[ $owner != quillset:* ]]; then
    echo "check-deb: $name is owned by ${owner%%:*}" >&2
    exit 1
  fi
done < <(cd "$unpacked" && find . ! -type d -printf '/%P\n')

echo "== lintian"
lintian --fail-on error --display-info "$deb"
echo "check-deb: $deb built and accepted"
