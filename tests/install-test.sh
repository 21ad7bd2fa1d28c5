#!/usr/bin/env bash
# Install test: builds the release tree in build-pkg, installs it into a scratch prefix and
# builds examples/count_records against that install three ways (a separate CMake project
# with find_package, make with pkg-config, and the source tree taken in with
# add_subdirectory); all three must agree with recdump on the sample database. Then builds
# the two Debian packages, checks their contents and, when lintian is there, that it finds
# no error or warning in them; when running as root installs them with apt, builds
# against /usr and removes them again.
#
# Environment: MODELDB_PKG_BUILD (build folder, default build-pkg in the source tree),
# MODELDB_SAMPLE (database to count, default samples/sample.flt).
set -uo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${MODELDB_PKG_BUILD:-$src/build-pkg}
sample=${MODELDB_SAMPLE:-$src/samples/sample.flt}
jobs=$(nproc 2>/dev/null || echo 2)
work=$(mktemp -d /tmp/modeldb-install-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

passed=0 failed=0 skipped=0
pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); echo "FAILED: $1"; }
skip() { skipped=$((skipped + 1)); echo "skipped: $1"; }
# check NAME COMMAND...: runs the command quietly, its output kept for a failure.
check() {
    local name=$1
    shift
    if "$@" >"$work/last.log" 2>&1; then pass "$name"; else fail "$name"; sed 's/^/    /' "$work/last.log" | tail -40; fi
}
finish() {
    echo "install: $passed passed, $failed failed, $skipped skipped"
    [ "$failed" -eq 0 ]
    exit
}

# ---- build and install into a scratch prefix -----------------------------------------

check "configure $build" cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMODELDB_TESTS=OFF
check "build" cmake --build "$build" -j"$jobs"
prefix=$work/prefix
check "cmake --install into a scratch prefix" cmake --install "$build" --prefix "$prefix"
[ "$failed" -eq 0 ] || finish

# The programs that this source tree has, each with its manual page.
programs=()
for m in "$src"/tools/*/main.cpp; do
    [ -f "$m" ] && programs+=("$(basename "$(dirname "$m")")")
done
# lib, or lib/<triplet> on a multiarch system.
libdir=$(cd "$prefix" && find . -name libmodeldb.a | head -1)
libdir=${libdir#./}
libdir=${libdir%/libmodeldb.a}
expected=("$libdir/libmodeldb.a" include/modeldb/modeldb.h include/modeldb/support/array.h
          "$libdir/cmake/modeldb/modeldbConfig.cmake" "$libdir/cmake/modeldb/modeldbConfigVersion.cmake"
          "$libdir/cmake/modeldb/modeldbTargets.cmake" "$libdir/pkgconfig/modeldb.pc" share/man/man3/modeldb.3.gz
          share/doc/libmodeldb-dev/USING.md share/doc/libmodeldb-dev/copyright share/doc/modeldb-tools/copyright)
for p in "${programs[@]}"; do expected+=("bin/$p" "share/man/man1/$p.1.gz"); done
missing=()
for f in "${expected[@]}"; do [ -e "$prefix/$f" ] || missing+=("$f"); done
if [ ${#missing[@]} -eq 0 ]; then pass "installed tree holds ${#expected[@]} expected files"
else fail "installed tree lacks: ${missing[*]}"; fi
# Every header that lib/ has is installed at the same relative place.
(cd "$src/lib" && find . -name '*.h' | sort) >"$work/headers.src"
(cd "$prefix/include/modeldb" && find . -name '*.h' | sort) >"$work/headers.inst"
check "headers keep the layout of lib/" diff "$work/headers.src" "$work/headers.inst"
pcdir=$prefix/$libdir/pkgconfig
check "pkg-config: the prefix is the install's" bash -c '
    [ "$(PKG_CONFIG_PATH="$1" pkg-config --variable=prefix modeldb)" = "$2" ]' _ "$pcdir" "$prefix"
# Only include/ goes on the user's path: the headers' generic names stay below modeldb/.
check "pkg-config: the include folder is <prefix>/include" bash -c '
    set -- "$(PKG_CONFIG_PATH="$1" pkg-config --cflags modeldb)" "$2"; [ "${1% }" = "-I$2/include" ]' _ "$pcdir" "$prefix"
check "CMake package: the include folder is <prefix>/include" grep -qx \
    '  INTERFACE_INCLUDE_DIRECTORIES "${_IMPORT_PREFIX}/include"' "$prefix/$libdir/cmake/modeldb/modeldbTargets.cmake"
for f in "$prefix"/bin/*; do
    check "$(basename "$f") --version names the release" bash -c '
        [ "$("$1" --version)" = "$(basename "$1") (modeldb) $2" ]' _ "$f" \
        "$(sed -n 's/^Version: //p' "$pcdir/modeldb.pc")"
done
if command -v groff >/dev/null; then
    check "manual pages format without warnings" bash -c '
        for f in "$1"/share/man/man*/*; do
            out=$(zcat "$f" | groff -man -ww -z 2>&1); [ -z "$out" ] || { echo "$f: $out"; exit 1; }
        done' _ "$prefix"
else skip "no groff to check the manual pages"; fi

# ---- the sample and what recdump says of it -------------------------------------------

if [ ! -f "$sample" ]; then
    skip "no sample database at $sample: example runs"
    finish
fi
# Records per opcode as recdump lists them, in the example's table form (without names).
"$prefix/bin/recdump" "$sample" >"$work/dump.txt" 2>"$work/dump.err"
check "installed recdump reads the sample" test -s "$work/dump.txt"
sed -n 's/^ *opcode \([0-9]*\),.*/\1/p' "$work/dump.txt" | sort -n | uniq -c |
    awk '{ printf "%d %d\n", $2, $1 }' >"$work/expected-counts.txt"
# Vertices of the faces: the entries of the Vertex List records ((length - 4) / 4 each),
# found by stepping over the file's record headers; in the sample every vertex list
# belongs to a face.
expected_vertices=$(od -An -v -tu1 "$sample" | awk '
    { for (i = 1; i <= NF; i++) b[n++] = $i }
    END {
        for (p = 0; p + 4 <= n; p += len) {
            op = b[p] * 256 + b[p + 1]; len = b[p + 2] * 256 + b[p + 3]
            if (len < 4) break
            if (op == 72) v += int((len - 4) / 4)
        }
        print v + 0
    }')

# check_output NAME FILE: the example's table agrees with recdump and with the file.
check_output() {
    local name=$1 out=$2
    awk 'NR > 1 { print $1, $2 }' "$out" >"$work/counts.txt"
    local vertices
    vertices=$(sed -n 's/.*, \([0-9]*\) vertices$/\1/p' "$out")
    if ! diff "$work/expected-counts.txt" "$work/counts.txt" >"$work/last.log"; then
        fail "$name: record counts differ from recdump's"; sed 's/^/    /' "$work/last.log"
    elif [ "$vertices" != "$expected_vertices" ]; then
        fail "$name: $vertices face vertices, the vertex lists hold $expected_vertices"
    else
        pass "$name: counts agree with recdump, $vertices face vertices"
    fi
}

# ---- the example against the installed tree -------------------------------------------

check "example: configure with find_package" \
    cmake -S "$src/examples" -B "$work/ex-cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release
check "example: build with find_package" cmake --build "$work/ex-cmake"
if "$work/ex-cmake/count_records" "$sample" >"$work/out-cmake.txt"; then
    check_output "example (find_package)" "$work/out-cmake.txt"
else fail "example (find_package) runs"; fi

mkdir -p "$work/ex-make"
check "example: build with make and pkg-config" \
    env PKG_CONFIG_PATH="$pcdir" make -C "$src/examples" OUT="$work/ex-make"
if "$work/ex-make/count_records" "$sample" >"$work/out-make.txt"; then
    check_output "example (pkg-config)" "$work/out-make.txt"
else fail "example (pkg-config) runs"; fi
check "example: both builds print the same" cmp "$work/out-cmake.txt" "$work/out-make.txt"

# The package is found only for a compatible version.
mkdir -p "$work/version"
cat >"$work/version/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(version_probe CXX)
find_package(modeldb ${WANT} QUIET)
if((modeldb_FOUND AND NOT FOUND_EXPECTED) OR (NOT modeldb_FOUND AND FOUND_EXPECTED))
  message(FATAL_ERROR "modeldb ${WANT}: found '${modeldb_FOUND}', expected ${FOUND_EXPECTED}")
endif()
EOF
version=$(sed -n 's/^Version: //p' "$pcdir/modeldb.pc")
IFS=. read -r major minor _ <<<"$version"
for probe in "$major.$minor:1" "$version:1" "$major.$((minor + 1)):0" "$((major + 1)):0"; do
    check "find_package(modeldb ${probe%%:*}) found: ${probe##*:}" \
        cmake -S "$work/version" -B "$work/version/b-${probe%%:*}" -DCMAKE_PREFIX_PATH="$prefix" \
        -DWANT="${probe%%:*}" -DFOUND_EXPECTED="${probe##*:}"
done

# ---- the source tree as a subproject ----------------------------------------------------

check "subproject: configure with add_subdirectory" \
    cmake -S "$src/examples" -B "$work/ex-sub" -DMODELDB_SOURCE_DIR="$src" -DCMAKE_BUILD_TYPE=Release
check "subproject: tests and install rules default to off" bash -c '
    grep -qx "MODELDB_TESTS:BOOL=OFF" "$1" && grep -qx "MODELDB_INSTALL:BOOL=OFF" "$1"' _ "$work/ex-sub/CMakeCache.txt"
check "subproject: builds only what the example needs" cmake --build "$work/ex-sub" -j"$jobs"
if [ -e "$work/ex-sub/modeldb/tools/recdump" ]; then fail "subproject: built the programs too"; fi
if "$work/ex-sub/count_records" "$sample" >"$work/out-sub.txt"; then
    check "subproject: prints what the installed library prints" cmp "$work/out-cmake.txt" "$work/out-sub.txt"
else fail "subproject: example runs"; fi

# ---- the Debian packages ------------------------------------------------------------------

rm -f "$build"/*.deb
# CPack's Debian generator tells the programs from the other files with file(1).
if ! command -v file >/dev/null; then fail "file(1), which cpack -G DEB needs, is there (./setup.sh installs it)"; finish; fi
check "cpack -G DEB" bash -c 'cd "$1" && cpack -G DEB' _ "$build"
tools_deb=$(ls "$build"/modeldb-tools_*.deb 2>/dev/null | head -1)
dev_deb=$(ls "$build"/libmodeldb-dev_*.deb 2>/dev/null | head -1)
if [ -z "$tools_deb" ] || [ -z "$dev_deb" ]; then fail "modeldb-tools and libmodeldb-dev packages were made"; finish; fi
pass "made $(basename "$tools_deb") and $(basename "$dev_deb")"
deb_files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort; }
deb_files "$tools_deb" >"$work/tools-files.txt"
deb_files "$dev_deb" >"$work/dev-files.txt"
sort "$work/tools-files.txt" "$work/dev-files.txt" >"$work/deb-files.txt"
(cd "$prefix" && find . ! -type d | sed 's|^\./|usr/|' | sort) >"$work/prefix-files.txt"
check "packages hold exactly the installed files, under /usr" diff "$work/prefix-files.txt" "$work/deb-files.txt"
check "modeldb-tools holds the programs, their pages and its copyright" bash -c '
    grep -v -e "^usr/bin/" -e "^usr/share/man/man1/" -e "^usr/share/doc/modeldb-tools/" "$1" && exit 1
    for p in "${@:2}"; do grep -qx "usr/bin/$p" "$1" && grep -qx "usr/share/man/man1/$p.1.gz" "$1" || exit 1; done
' _ "$work/tools-files.txt" "${programs[@]}"
check "libmodeldb-dev holds no program" bash -c '! grep -q -e "^usr/bin/" -e "/man1/" "$1"' _ "$work/dev-files.txt"
check "libmodeldb-dev's pkg-config file names /usr, in the multiarch folder" bash -c '
    dpkg-deb --fsys-tarfile "$1" | tar -xO "./usr/$2/pkgconfig/modeldb.pc" | grep -qx "prefix=/usr"' _ "$dev_deb" "$libdir"
check "packages have names, a version and run-time dependencies" bash -c '
    dpkg-deb -f "$1" Package | grep -qx modeldb-tools &&
    dpkg-deb -f "$2" Package | grep -qx libmodeldb-dev &&
    dpkg-deb -f "$1" Version | grep -qx "$3-1" && dpkg-deb -f "$2" Version | grep -qx "$3-1" &&
    dpkg-deb -f "$1" Depends | grep -q libc6' _ "$tools_deb" "$dev_deb" "$version"
if command -v lintian >/dev/null; then
    check "lintian: no error or warning, pedantic checks included" \
        lintian --pedantic --fail-on error,warning,pedantic "$tools_deb" "$dev_deb"
else skip "no lintian to check the packages"; fi

if [ "$(id -u)" -ne 0 ]; then
    skip "installing the packages needs root"
    finish
fi
for pkg in modeldb-tools libmodeldb-dev modeldb; do
    if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        skip "$pkg is installed on this machine already: not replacing it"
        finish
    fi
done
export DEBIAN_FRONTEND=noninteractive
check "apt-get install both packages" apt-get install -y -q "$tools_deb" "$dev_deb"
check "dpkg: both installed" bash -c '
    for p in modeldb-tools libmodeldb-dev; do dpkg-query -W -f="\${Status}" $p | grep -q "install ok installed" || exit 1; done'
dpkg -L modeldb-tools libmodeldb-dev | while read -r f; do [ -d "$f" ] || echo "$f"; done | sort >"$work/listed.txt"
check "/usr/bin/recdump reads the sample" bash -c '/usr/bin/recdump "$1" | cmp - "$2"' _ "$sample" "$work/dump.txt"
check "installed: example with find_package, default search path" bash -c '
    cmake -S "$1/examples" -B "$2/ex-usr" -DCMAKE_BUILD_TYPE=Release && cmake --build "$2/ex-usr" &&
    "$2/ex-usr/count_records" "$3" | cmp - "$2/out-cmake.txt"' _ "$src" "$work" "$sample"
mkdir -p "$work/ex-usr-make"
check "installed: example with pkg-config, default search path" bash -c '
    env -u PKG_CONFIG_PATH make -C "$1/examples" OUT="$2/ex-usr-make" &&
    "$2/ex-usr-make/count_records" "$3" | cmp - "$2/out-cmake.txt"' _ "$src" "$work" "$sample"
# Minimal Debian images tell dpkg to drop manual pages (path-exclude in dpkg.cfg.d).
if ! command -v man >/dev/null || grep -qs 'path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    skip "this machine keeps no manual pages"
else
    check "man finds the pages" bash -c 'man -w recdump && man -w 3 modeldb'
fi
check "apt-get remove both packages" apt-get remove -y -q --purge modeldb-tools libmodeldb-dev
left=()
while read -r f; do [ -e "$f" ] && left+=("$f"); done <"$work/listed.txt"
if [ ${#left[@]} -eq 0 ] && ! dpkg-query -W -f='${Status}' modeldb-tools libmodeldb-dev 2>/dev/null | grep -q "ok installed"; then
    pass "removal left none of the packages' $(wc -l <"$work/listed.txt") files"
else fail "removal left: ${left[*]}"; fi

finish
