#!/usr/bin/env bash
# The Debian packages, as an operator and a developer get them: builds them
# with CPack from the build directory given (whose installed targets must be
# built: vessand, libvessand, and vessand-snap and the Python module where
# the build has them), unpacks them into a scratch root and checks that
#   - there is one package per part, each named <package>_<version>_<arch>.deb:
#     vessand (the daemon, vessand-snap, the unit, the docs and examples),
#     libvessand1 (the library and its SONAME link, nothing else),
#     libvessand-dev (headers, the .so link, vessand.pc, the CMake package)
#     and, when the build has the Python module, python3-vessand;
#   - no two packages hold the same file, none holds anything under /etc (an
#     instance's configuration holds the broker password: the operator
#     writes it), and every binary is stripped and carries no RPATH;
#   - each package's Depends names the package of every shared library its
#     binaries load (libvessand1 for libvessand.so.1), so that apt-get can
#     install it on a fresh machine, and apt-get would accept them here;
#     libvessand-dev depends on this very libvessand1, and libvessand1 tells
#     other packages built against it which package to depend on (shlibs);
#   - the unit passes systemd-analyze verify;
#   - the unpacked daemon runs the one-shot default on the unpacked example;
#   - the shipped C consumer (examples/follow-skus.c) builds against the
#     unpacked tree with pkg-config and with find_package, and answers
#     lookups on the snapshot that run wrote; the C++ header compiles;
#   - the Python module imports, and vessand-snap --help runs, where packaged.
# Usage: tests/package_test.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
scratch=$(mktemp -d /tmp/vessand-package-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Whether the build defines a target (the scripts' build directories are
# Ninja's); its installed files are then expected in a package.
has_target() { ninja -C "$build" -t query "$1" >/dev/null 2>&1; }

ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
libdir=usr/lib/$ma
doc=usr/share/doc/vessand

# --- build and names ------------------------------------------------------------
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack -G DEB"
fi
packages=(vessand libvessand1 libvessand-dev)
has_target vessand_python && packages+=(python3-vessand)
shopt -s nullglob
all_debs=("$scratch"/pkg/*.deb)
((${#all_debs[@]} == ${#packages[@]})) ||
  fail "expected ${#packages[@]} packages (${packages[*]}), found: ${all_debs[*]##*/}"
declare -A deb=()
version=$(dpkg-deb -f "${all_debs[0]}" Version)
arch=$(dpkg --print-architecture)
for p in "${packages[@]}"; do
  f=$scratch/pkg/${p}_${version}_${arch}.deb
  [[ -f $f ]] || fail "no ${p}_${version}_${arch}.deb among: ${all_debs[*]##*/}"
  [[ $(dpkg-deb -f "$f" Package) == "$p" ]] || fail "$f holds package $(dpkg-deb -f "$f" Package)"
  [[ $(dpkg-deb -f "$f" Version) == "$version" ]] || fail "$p has version $(dpkg-deb -f "$f" Version)"
  [[ $(dpkg-deb -f "$f" Architecture) == "$arch" ]] || fail "$p has architecture $(dpkg-deb -f "$f" Architecture)"
  deb[$p]=$f
  echo "built $(basename "$f")"
done

# --- contents -------------------------------------------------------------------
# Each package unpacks into its own directory, for its file list, and all of
# them into one root, as an installation would have them.
root=$scratch/root
declare -A files=()
for p in "${packages[@]}"; do
  mkdir -p "$scratch/each/$p"
  dpkg-deb -x "${deb[$p]}" "$scratch/each/$p"
  dpkg-deb -x "${deb[$p]}" "$root"
  files[$p]=$(cd "$scratch/each/$p" && find . ! -type d | sed 's|^\./||' | sort)
done
has() { grep -qxF "$2" <<<"${files[$1]}"; }
require() {
  local p=$1 f
  shift
  for f; do
    has "$p" "$f" || fail "$p lacks /$f; it holds: $(tr '\n' ' ' <<<"${files[$p]}")"
  done
}
# Every file of a package must match one of the patterns (extended regexps).
only() {
  local p=$1 f
  shift
  local IFS='|'
  local allowed="^($*)\$"
  while read -r f; do
    [[ -z $f || $f =~ $allowed ]] || fail "$p holds /$f, which belongs elsewhere"
  done <<<"${files[$p]}"
}

require vessand usr/bin/vessand usr/lib/systemd/system/vessand@.service \
  $doc/README.md $doc/docs/watch-mode.md $doc/docs/operations.md $doc/bench/README.md \
  $doc/examples/no-schemas.json $doc/examples/shops-schemas.json $doc/examples/shops-items.json \
  $doc/examples/shop.conf $doc/examples/publish-update \
  $doc/examples/follow-skus.c $doc/examples/consumer-cmake/CMakeLists.txt
has_target vessand-snap && require vessand usr/bin/vessand-snap
only vessand 'usr/bin/vessand(-snap)?' 'usr/lib/systemd/system/vessand@\.service' "$doc/.*"
[[ -x $root/usr/bin/vessand ]] || fail "/usr/bin/vessand is not executable"
[[ -x $root/$doc/examples/publish-update ]] || fail "examples/publish-update lost its execute bit"

lib=$(cd "$scratch/each/libvessand1/$libdir" 2>/dev/null && echo libvessand.so.1.*.*)
[[ $lib == libvessand.so.1.*.* && -f $root/$libdir/$lib ]] ||
  fail "libvessand1 has no libvessand.so.1.X.Y in /$libdir"
require libvessand1 "$libdir/$lib" "$libdir/libvessand.so.1"
only libvessand1 "$libdir/libvessand\\.so\\.1(\\.[0-9]+\\.[0-9]+)?"
[[ $(readlink "$root/$libdir/libvessand.so.1") == "$lib" ]] || fail "libvessand.so.1 does not point to $lib"
soname=$(readelf -d "$root/$libdir/$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname == libvessand.so.1 ]] || fail "$lib has the SONAME '$soname'"

cmakedir=$libdir/cmake/vessand
require libvessand-dev usr/include/vessand/vessand.h usr/include/vessand/vessand.hpp \
  "$libdir/libvessand.so" "$libdir/pkgconfig/vessand.pc" \
  "$cmakedir/vessandConfig.cmake" "$cmakedir/vessandConfigVersion.cmake" \
  "$cmakedir/vessandTargets.cmake"
only libvessand-dev 'usr/include/vessand/vessand\.(h|hpp)' "$libdir/libvessand\\.so" \
  "$libdir/pkgconfig/vessand\\.pc" "$cmakedir/vessand(Config|ConfigVersion|Targets(-[a-z]+)?)\\.cmake"
[[ $(readlink "$root/$libdir/libvessand.so") == libvessand.so.1 ]] ||
  fail "the development link libvessand.so does not point to libvessand.so.1"

if [[ -n ${deb[python3-vessand]:-} ]]; then
  pydir='usr/lib/python3[^/]*/(dist|site)-packages'
  only python3-vessand "$pydir/.*" 'usr/share/doc/python3-vessand/.*'
  grep -qE "^$pydir/_?vessand" <<<"${files[python3-vessand]}" ||
    fail "python3-vessand holds no vessand module: $(tr '\n' ' ' <<<"${files[python3-vessand]}")"
fi

dups=$(for p in "${packages[@]}"; do echo "${files[$p]}"; done | sort | uniq -d)
[[ -z $dups ]] || fail "files in two packages: $dups"
[[ ! -e $root/etc ]] || fail "a package ships files under /etc: $(cd "$root" && find etc)"
[[ ! -e $root/debian && ! -e $root/DEBIAN ]] || fail "a package ships the packaging's debian/ directory"

# Every ELF file: stripped, and no RPATH or RUNPATH (which would point into
# the build tree); the library is found in the system's directory.
declare -A elf_of=()
for p in "${packages[@]}"; do
  while read -r f; do
    [[ -n $f && -f $scratch/each/$p/$f && ! -L $scratch/each/$p/$f ]] || continue
    [[ $(head -c 4 "$scratch/each/$p/$f" | od -An -c | tr -d ' ') == '177ELF' ]] || continue
    elf_of[$p]+="$f "
    if readelf -S "$root/$f" | grep -q '\.debug_info'; then
      fail "/$f ($p) carries debug information"
    fi
    if readelf -d "$root/$f" | grep -qE '\((RPATH|RUNPATH)\)'; then
      fail "/$f ($p) has an RPATH: $(readelf -d "$root/$f" | grep -E 'RPATH|RUNPATH')"
    fi
  done <<<"${files[$p]}"
done

# --- Depends --------------------------------------------------------------------
# Each library a package's binaries need themselves (their NEEDED entries;
# what those load in turn is their packages' business) belongs to a package
# that Depends must name: libvessand1 for libvessand.so.1, and for the
# others the Debian package that has it (dpkg -S). The loader (ldd) says where
# each one is; with the merged /usr a library may be registered under /lib
# or /usr/lib, so both spellings are asked.
declare -A named=()
depends_of() {
  local a name
  named=()
  IFS=',|' read -ra alternatives <<<"$(dpkg-deb -f "${deb[$1]}" Depends)"
  for a in "${alternatives[@]}"; do
    read -r name _ <<<"$a"
    named[$name]=1
  done
}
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
for p in "${packages[@]}"; do
  depends_of "$p"
  echo "$p Depends: $(dpkg-deb -f "${deb[$p]}" Depends)"
  for f in ${elf_of[$p]:-}; do
    needed=$(readelf -d "$root/$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    LD_LIBRARY_PATH=$root/$libdir ldd "$root/$f" >"$scratch/ldd.txt"
    for so in $needed; do
      if [[ $so == libvessand.so.1 ]]; then
        [[ -n ${named[libvessand1]:-} ]] || fail "$p: /$f needs $so but Depends lacks libvessand1"
        continue
      fi
      # "name => path (address)", or "path (address)" for the dynamic loader.
      path=$(awk -v n="$so" '$1 == n && $2 == "=>" {print $3} $1 ~ ("/" n "$") {print $1}' \
        "$scratch/ldd.txt" | head -n 1)
      [[ $path == /* ]] || fail "the loader does not find $so for /$f"
      pkg=$(owner "$path" || owner "$(readlink -f "$path")") || fail "no package owns $path"
      [[ -n ${named[$pkg]:-} ]] || fail "$p: Depends lacks $pkg (for $path, needed by /$f)"
    done
  done
done
# The libraries the daemon is built on, named here (without their soname
# versions) so that a Depends that lost them fails even if ldd's output
# changed.
depends_of vessand
for prefix in librabbitmq libssl libfmt libsimdjson libutf8proc liburcu libcivetweb \
  libstdc++ libc6; do
  found=
  for name in "${!named[@]}"; do
    [[ $name == "$prefix"* ]] && found=1
  done
  [[ -n $found ]] || fail "vessand's Depends lacks a $prefix package"
done
if [[ $(dpkg-deb -f "${deb[libvessand-dev]}" Depends) != *"libvessand1 (= $version)"* ]]; then
  fail "libvessand-dev does not depend on libvessand1 (= $version)"
fi
if [[ -n ${deb[python3-vessand]:-} ]]; then
  depends_of python3-vessand
  [[ -n ${named[libvessand1]:-} && -n ${named[python3]:-} ]] ||
    fail "python3-vessand must depend on libvessand1 and python3"
fi
# What a package built elsewhere against libvessand-dev gets from
# dpkg-shlibdeps once libvessand1 is installed.
shlibs=$(dpkg-deb -I "${deb[libvessand1]}" shlibs 2>/dev/null) || fail "libvessand1 has no shlibs file"
[[ $shlibs == "libvessand 1 libvessand1 (>= $version)" ]] || fail "libvessand1's shlibs: $shlibs"
# apt-get resolves the packages together against this machine's packages (a
# dry run: nothing is installed).
if ! apt-get -s -qq install "${deb[@]}" >"$scratch/apt.log" 2>&1; then
  cat "$scratch/apt.log" >&2
  fail "apt-get -s install ${deb[*]##*/}"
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

# --- a C consumer, built against the unpacked tree ---------------------------------
# The one-shot default's synthetic SKUs are B0000000 to B0009999. Exit
# status 1: one of the two SKUs is missing.
ask() {
  local bin=$1 how=$2 status=0
  [[ $(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(libvessand[^]]*\)\]/\1/p') == libvessand.so.1 ]] ||
    fail "follow-skus ($how) does not load libvessand.so.1"
  printf 'B0000042\nNO-SUCH-SKU\n' |
    LD_LIBRARY_PATH=$root/$libdir "$bin" "$scratch/out/default.bin" >"$scratch/ask.out" 2>"$scratch/ask.err" ||
    status=$?
  if ((status != 1)) || [[ $(wc -l <"$scratch/ask.out") != 1 ]] ||
    ! grep -q '^{.*"sku":"B0000042".*}$' "$scratch/ask.out" ||
    ! grep -qx 'not found: NO-SUCH-SKU' "$scratch/ask.err"; then
    cat "$scratch/ask.out" "$scratch/ask.err" >&2
    fail "follow-skus ($how) on the one-shot snapshot (status $status)"
  fi
  echo "follow-skus ($how): $(cut -c1-60 "$scratch/ask.out")..."
}
# pkg-config, with the scratch root as the system root: vessand.pc says
# /usr, which the flags get prefixed with.
pc() { PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig pkg-config "$@"; }
pc_version=$(pc --modversion vessand) || fail "pkg-config does not find vessand.pc"
[[ $pc_version == "${lib#libvessand.so.}" ]] || fail "vessand.pc says version $pc_version, the library is $lib"
read -ra flags <<<"$(pc --cflags --libs vessand)"
if ! cc -std=c99 -Wall -Wextra -Werror -o "$scratch/follow-skus" "$root/$doc/examples/follow-skus.c" \
  "${flags[@]}" >"$scratch/cc.log" 2>&1; then
  cat "$scratch/cc.log" >&2
  fail "cc follow-skus.c \$(pkg-config --cflags --libs vessand): ${flags[*]}"
fi
ask "$scratch/follow-skus" pkg-config
# The C++ wrapper is header only: a program using it builds with the same
# flags.
cxx='#include <vessand/vessand.hpp>
int main(int argc, char** argv) {
  vessand::Snapshot snap(argv[argc - 1]);
  for (const vessand::Entry& e : snap) return e.json.empty();
  return 0;
}'
if ! c++ -std=c++20 -Wall -Wextra -Werror -x c++ -o "$scratch/cxx" - "${flags[@]}" <<<"$cxx" >"$scratch/cxx.log" 2>&1; then
  cat "$scratch/cxx.log" >&2
  fail "a C++ program including <vessand/vessand.hpp> does not build"
fi
# find_package, with the scratch root's /usr as the only prefix searched.
if ! { cmake -S "$root/$doc/examples/consumer-cmake" -B "$scratch/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" && cmake --build "$scratch/consumer"; } >"$scratch/cmake.log" 2>&1; then
  cat "$scratch/cmake.log" >&2
  fail "examples/consumer-cmake with find_package(vessand CONFIG)"
fi
found=$(sed -n 's/^vessand_DIR:PATH=//p' "$scratch/consumer/CMakeCache.txt")
[[ $found == "$root/$cmakedir" ]] || fail "find_package(vessand) found $found, not $root/$cmakedir"
ask "$scratch/consumer/follow-skus" find_package

# --- the Python module, vessand-snap ------------------------------------------------
if [[ -n ${deb[python3-vessand]:-} ]]; then
  moddir=$root/$(grep -oE "^$pydir" <<<"${files[python3-vessand]}" | head -n 1)
  if ! from=$(PYTHONPATH=$moddir LD_LIBRARY_PATH=$root/$libdir /usr/bin/python3 -s -c \
    'import vessand; print(vessand.__file__)' 2>"$scratch/py.err") || [[ $from != "$moddir"/* ]]; then
    cat "$scratch/py.err" >&2
    fail "python3 -c 'import vessand' from $moddir (imported: ${from:-nothing})"
  fi
  echo "import vessand: $from"
fi
if has "vessand" usr/bin/vessand-snap; then
  if ! LD_LIBRARY_PATH=$root/$libdir "$root/usr/bin/vessand-snap" --help >"$scratch/snap.out" 2>&1 ||
    [[ ! -s $scratch/snap.out ]]; then
    cat "$scratch/snap.out" >&2
    fail "vessand-snap --help"
  fi
  echo "vessand-snap --help: $(head -n 1 "$scratch/snap.out")"
fi
echo "package test passed"
