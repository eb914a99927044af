#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package, built from a build tree and unpacked into a scratch root as dpkg would
# install it: the programs, the manual pages and the copyright are where Debian keeps them,
# Depends names the package of every library the programs load, and the unpacked programs run.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1
source=$2
version=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

arch=$(dpkg --print-architecture)
# A scratch output directory leaves the build tree's own package, if any, alone.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack failed"
  exit 1
fi
deb=$scratch/out/tinyburn_${version}_${arch}.deb
if [ ! -f "$deb" ]; then
  ls -l "$scratch/out" >&2
  fail "no package named $(basename "$deb")"
  exit 1
fi

for field in Package:tinyburn "Version:$version" "Architecture:$arch" Section:electronics; do
  name=${field%%:*}
  want=${field#*:}
  got=$(dpkg-deb -f "$deb" "$name")
  [ "$got" = "$want" ] || fail "$name is '$got', not '$want'"
done
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer"

root=$scratch/root
dpkg -x "$deb" "$root"

# Every file belongs to root and lies where Debian looks for its kind; nothing else is shipped.
while read -r mode owner _ _ _ path _; do
  [ "$owner" = root/root ] || fail "$path is owned by $owner"
  case "$mode:$path" in
    d*:./ | d*:./usr/ | d*:./usr/bin/ | d*:./usr/share/ | d*:./usr/share/man/ | \
      d*:./usr/share/man/man1/ | d*:./usr/share/doc/ | d*:./usr/share/doc/tinyburn/) ;;
    -rwxr-xr-x:./usr/bin/*) ;;
    -rw-r--r--:./usr/share/man/man1/*.1.gz | -rw-r--r--:./usr/share/doc/tinyburn/*) ;;
    *) fail "unexpected entry $mode $path" ;;
  esac
done < <(dpkg-deb -c "$deb")

for program in tinyburn tinysim; do
  [ -x "$root/usr/bin/$program" ] || fail "usr/bin/$program missing"
  page=$root/usr/share/man/man1/$program.1.gz
  if [ ! -f "$page" ]; then
    fail "usr/share/man/man1/$program.1.gz missing"
  elif ! gzip -dc "$page" | cmp -s - "$source/doc/$program.1"; then
    fail "usr/share/man/man1/$program.1.gz is not doc/$program.1"
  fi
done
copyright=$root/usr/share/doc/tinyburn/copyright
if [ ! -f "$copyright" ]; then
  fail "usr/share/doc/tinyburn/copyright missing"
else
  cmp -s "$copyright" "$source/doc/copyright" || fail "the copyright is not doc/copyright"
  grep -qx 'License: GPL-3.0-or-later' "$copyright" || fail "the copyright names no GPL-3.0-or-later"
fi

# The package of each library a program needs must be in Depends: a build without
# dpkg-shlibdeps, or with a library it could not place, ships a package that installs and
# then fails to start.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# The package names of Depends, one a line, with the version and alternatives taken apart.
depends_names=$(printf '%s\n' "${depends//[,|]/$'\n'}" | sed 's/^ *//; s/[ (].*//')
owner_of() {
  # dpkg knows a file by the path its package ships; /lib and /usr/lib are one on merged systems.
  local path=$1 alt
  case "$path" in
    /usr/lib/*) alt=${path#/usr} ;;
    /lib/*) alt=/usr$path ;;
    *) alt=$path ;;
  esac
  dpkg-query -S "$path" 2>/dev/null || dpkg-query -S "$alt" 2>/dev/null || true
}
for program in tinyburn tinysim; do
  binary=$root/usr/bin/$program
  needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ -n "$needed" ] || fail "$program needs no shared library: is it an ELF program at all?"
  for soname in $needed; do
    path=$(ldd "$binary" | while read -r so arrow target _; do
      if [ "$so" = "$soname" ] && [ "$arrow" = "=>" ]; then echo "$target"; fi
    done)
    if [ -z "$path" ] || [ "$path" = not ]; then
      fail "$program: $soname is not found"
      continue
    fi
    package=$(owner_of "$(readlink -f "$path")" | head -n 1 | cut -d: -f1)
    [ -n "$package" ] || package=$(owner_of "$path" | head -n 1 | cut -d: -f1)
    if [ -z "$package" ]; then
      fail "$program: no package holds $path ($soname)"
    elif ! grep -Fqx "$package" <<<"$depends_names"; then
      fail "$program needs $soname of $package, which Depends lacks (is dpkg-shlibdeps installed?)"
    fi
  done
done
case "$depends" in *-dev*) fail "Depends names a development package: $depends" ;; esac

# The unpacked programs run: the help text as the built program gives it, and an identification
# of a simulated chip through both packaged programs.
set +e
help=$("$root/usr/bin/tinyburn" -h)
help_status=$?
built_help=$("$build/tinyburn" -h)
identify=$("$root/usr/bin/tinysim" --chip t13 -- "$root/usr/bin/tinyburn" -c '{tty}' 2>/dev/null)
identify_status=$?
set -e
[ "$help_status" = 9 ] || fail "tinyburn -h ended with $help_status, not 9"
[[ "$help" == "-p          parallel mode"* ]] || fail "tinyburn -h printed: $help"
[ "$help" = "$built_help" ] || fail "the packaged tinyburn -h differs from the built one"
[ "$identify_status" = 0 ] || fail "the packaged tinysim and tinyburn ended with $identify_status"
[[ "$identify" == "signature: 1e 90 07 Signature tiny13"* ]] || fail "identification printed: $identify"

exit "$status"
