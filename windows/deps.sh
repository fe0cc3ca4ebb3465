#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Windows (mingw-w64) dependencies from Debian's source packages into
# a cache under the build tree, pinned to the versions the Linux build uses.
#   windows/deps.sh BUILD_DIR     installs into BUILD_DIR/deps/prefix
# A prefix that was built from the same versions is reused as it is.
set -euo pipefail

build_dir=$(realpath -m "$1")
deps=$build_dir/deps
prefix=$deps/prefix
triple=x86_64-w64-mingw32
toolchain=$(realpath "$(dirname "$0")/../cmake/mingw-w64-x86_64.cmake")
jobs=$(nproc)

# Source package, and the binary package whose installed version pins it. RE2
# and cmark-gfm are built ahead of the library's use of them; where their Linux
# package is not installed, the version apt would install is taken.
deps_list=(
    "zlib zlib1g-dev"
    "libzip libzip-dev"
    "libdeflate libdeflate-dev"
    "googletest libgtest-dev"
    "nlohmann-json3 nlohmann-json3-dev"
    "re2 libre2-dev"
    "cmark-gfm libcmark-gfm-dev"
)

source_version() {  # source_version BINARY_PACKAGE
    local v show
    v=$(dpkg-query -W -f='${db:Status-Abbrev} ${source:Version}' "$1" 2>/dev/null |
        awk '$1 == "ii" { print $2 }')
    if [ -z "$v" ]; then
        show=$(apt-cache show --no-all-versions "$1" 2>/dev/null)
        # "Source: name (version)" names the source's version where it differs.
        v=$(sed -n 's/^Source: [^ ]* (\(.*\))$/\1/p' <<<"$show")
        [ -n "$v" ] || v=$(sed -n 's/^Version: //p' <<<"$show")
    fi
    [ -n "$v" ] || { echo "deps.sh: no version known for $1" >&2; exit 1; }
    echo "$v"
}

pins=()
for entry in "${deps_list[@]}"; do
    set -- $entry
    pins+=("$1=$(source_version "$2")")
done

stamp=$prefix/.versions
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${pins[*]}" ]; then
    echo "windows deps: cached in $prefix"
    exit 0
fi
rm -rf "$deps"
mkdir -p "$deps/apt/lists/partial" "$deps/src" "$prefix"

# The system's sources name binary packages only: a private copy that names
# their sources, with private lists, leaves the system's apt state untouched.
apt_opts=(-o "Dir::Etc::sourceparts=-" -o "Dir::State::Lists=$deps/apt/lists")
# The download goes into the build tree, which apt's own user may not write.
[ "$(id -u)" -ne 0 ] || apt_opts+=(-o "APT::Sandbox::User=root")
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: .*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$deps/apt/debian.sources"
    apt_opts+=(-o "Dir::Etc::sourcelist=$deps/apt/debian.sources")
else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$deps/apt/sources.list"
    apt_opts+=(-o "Dir::Etc::sourcelist=$deps/apt/sources.list")
fi
apt-get "${apt_opts[@]}" update -qq
(cd "$deps/src" && apt-get "${apt_opts[@]}" source --download-only -qq "${pins[@]}")
for dsc in "$deps"/src/*.dsc; do
    name=$(basename "$dsc" .dsc)
    dpkg-source --no-check -x "$dsc" "$deps/src/${name%%_*}" >/dev/null
done

export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig

cmake_dep() {  # cmake_dep SOURCE_FOLDER [cmake options...]
    local src=$deps/src/$1; shift
    cmake -S "$src" -B "$src/build-win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTAVRIMEL_DOCX_WIN_DEPS="$prefix" \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -Wno-dev -Wno-deprecated "$@" >/dev/null
    cmake --build "$src/build-win" -j"$jobs" >/dev/null
    cmake --install "$src/build-win" >/dev/null
}

# zlib and libdeflate: their own makefiles, which know mingw; static only.
(cd "$deps/src/zlib" && CHOST=$triple ./configure --static --prefix="$prefix" >/dev/null &&
    make -j"$jobs" install >/dev/null)
make -C "$deps/src/libdeflate" -j"$jobs" CC=$triple-gcc AR=$triple-ar PREFIX="$prefix" DISABLE_SHARED=1 \
    install >/dev/null
mv "$prefix/lib/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"

# libzip without any crypto backend or other compression methods: documents
# need deflate only.
cmake_dep libzip -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
cmake_dep googletest -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
cmake_dep nlohmann-json3 -DJSON_BuildTests=OFF
# Debian's RE2 source leaves out the tables that its build generates from
# unicode-data; generate them likewise.
(cd "$deps/src/re2" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    for t in casefold groups; do /usr/bin/python3 re2/make_unicode_$t.py >re2/unicode_$t.cc; done)
cmake_dep re2 -DRE2_BUILD_TESTING=OFF
cmake_dep cmark-gfm -DCMARK_TESTS=OFF -DCMARK_SHARED=OFF -DCMARK_STATIC=ON

echo "${pins[*]}" >"$stamp"
rm -rf "$deps/src" "$deps/apt"
echo "windows deps: built in $prefix"
