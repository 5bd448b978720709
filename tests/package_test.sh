#!/usr/bin/env bash
# The Debian package, as an operator gets it: builds it with CPack from the
# build directory given, unpacks it into a scratch root and checks that
#   - it is named vessand_<version>_<arch>.deb;
#   - it holds the binary (stripped), the service unit, the docs and the
#     examples, and nothing under /etc (an instance's configuration holds the
#     broker password: the operator writes it);
#   - its Depends names the package of every shared library the binary
#     loads, so that apt-get can install it on a fresh machine, and apt-get
#     would accept it here;
#   - the unit passes systemd-analyze verify;
#   - the unpacked binary runs the one-shot default on the unpacked example.
# Usage: tests/package_test.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
scratch=$(mktemp -d /tmp/vessand-package-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# --- build and name -------------------------------------------------------------
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack -G DEB"
fi
shopt -s nullglob
debs=("$scratch"/pkg/*.deb)
((${#debs[@]} == 1)) || fail "expected one .deb, found: ${debs[*]:-none}"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[[ $(dpkg-deb -f "$deb" Package) == vessand ]] || fail "package name: $(dpkg-deb -f "$deb" Package)"
[[ $arch == "$(dpkg --print-architecture)" ]] || fail "architecture $arch"
[[ $(basename "$deb") == "vessand_${version}_${arch}.deb" ]] || fail "file name $(basename "$deb")"
echo "built $(basename "$deb")"

# --- contents -------------------------------------------------------------------
root=$scratch/root
dpkg-deb -x "$deb" "$root"
doc=usr/share/doc/vessand
for f in usr/bin/vessand usr/lib/systemd/system/vessand@.service \
  $doc/README.md $doc/docs/watch-mode.md $doc/docs/operations.md $doc/bench/README.md \
  $doc/examples/no-schemas.json $doc/examples/shops-schemas.json $doc/examples/shops-items.json \
  $doc/examples/shop.conf $doc/examples/publish-update; do
  [[ -f $root/$f ]] || fail "missing /$f; the package holds: $(cd "$root" && find . -type f | sort)"
done
[[ -x $root/usr/bin/vessand ]] || fail "/usr/bin/vessand is not executable"
[[ -x $root/$doc/examples/publish-update ]] || fail "examples/publish-update lost its execute bit"
[[ ! -e $root/etc ]] || fail "the package ships files under /etc: $(cd "$root" && find etc)"
if readelf -S "$root/usr/bin/vessand" | grep -q '\.debug_info'; then
  fail "/usr/bin/vessand carries debug information"
fi

# --- Depends --------------------------------------------------------------------
# Each library the binary needs itself (its NEEDED entries; what those load in
# turn is their packages' business) belongs to a Debian package (dpkg -S),
# which Depends must name. The loader (ldd) says where each one is; with the
# merged /usr a library may be registered under /lib or /usr/lib, so both
# spellings are asked.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
declare -A named=()
IFS=',|' read -ra alternatives <<<"$depends"
for a in "${alternatives[@]}"; do
  read -r name _ <<<"$a"
  named[$name]=1
done
owner() {
  local path=$1 p
  for p in "$path" "/usr${path#/usr}" "${path#/usr}"; do
    if out=$(dpkg -S "$p" 2>/dev/null); then
      echo "${out%%:*}"
      return 0
    fi
  done
  return 1
}
needed=$(readelf -d "$root/usr/bin/vessand" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[[ -n $needed ]] || fail "the binary needs no shared library"
ldd "$root/usr/bin/vessand" >"$scratch/ldd.txt"
for soname in $needed; do
  lib=$(awk -v n="$soname" '$1 == n && $2 == "=>" {print $3}' "$scratch/ldd.txt")
  [[ $lib == /* ]] || fail "the loader does not find $soname"
  real=$(readlink -f "$lib")
  pkg=$(owner "$lib" || owner "$real") || fail "no package owns $lib"
  [[ -n ${named[$pkg]:-} ]] || fail "Depends lacks $pkg (for $lib)"
done
# The libraries the daemon is built on, named here (without their soname
# versions) so that a Depends that lost them fails even if ldd's output
# changed.
for prefix in librabbitmq libssl libfmt libsimdjson libutf8proc liburcu libcivetweb \
  libstdc++ libc6; do
  found=
  for name in "${!named[@]}"; do
    [[ $name == "$prefix"* ]] && found=1
  done
  [[ -n $found ]] || fail "Depends lacks a $prefix package"
done
# apt-get resolves the package against this machine's packages (a dry run:
# nothing is installed).
if ! apt-get -s -qq install "$deb" >"$scratch/apt.log" 2>&1; then
  cat "$scratch/apt.log" >&2
  fail "apt-get -s install $deb"
fi

# --- the service unit ------------------------------------------------------------
# systemd-analyze verify needs the command to exist, so the copy it checks
# runs the unpacked binary instead of /usr/bin/vessand. It reports problems
# (unknown keys, bad values) as messages without failing, so any output fails.
unit=$root/usr/lib/systemd/system/vessand@.service
grep -q '^ExecStart=/usr/bin/vessand ' "$unit" || fail "the unit does not run /usr/bin/vessand"
# Its own -out-dir comes first: a stray word in VESSAND_ARGS ends the flags,
# and an -out-dir after it would be ignored.
grep -q '^ExecStart=/usr/bin/vessand -out-dir %S/vessand/%i \$VESSAND_ARGS$' "$unit" ||
  fail "the unit does not give its -out-dir before \$VESSAND_ARGS"
mkdir "$scratch/units"
sed "s|^ExecStart=/usr/bin/vessand |ExecStart=$root/usr/bin/vessand |" "$unit" \
  >"$scratch/units/vessand@pkgtest.service"
if ! (cd "$scratch/units" && systemd-analyze verify ./vessand@pkgtest.service) >"$scratch/verify.log" 2>&1 ||
  [[ -s $scratch/verify.log ]]; then
  cat "$scratch/verify.log" >&2
  fail "systemd-analyze verify vessand@.service"
fi

# --- the installed binary, one-shot default --------------------------------------
status=0
(cd "$scratch" && "$root/usr/bin/vessand" -schemas "$root/$doc/examples/no-schemas.json" \
  -out-dir "$scratch/out") >"$scratch/run.out" 2>"$scratch/run.err" || status=$?
if ((status != 0)) || ! grep -q '^probe: 200 hits, 0 misses, ' "$scratch/run.out" ||
  [[ ! -s $scratch/out/default.bin ]]; then
  cat "$scratch/run.out" "$scratch/run.err" >&2
  fail "one-shot run of the unpacked binary (status $status)"
fi
cat "$scratch/run.out"
echo "package test passed"
