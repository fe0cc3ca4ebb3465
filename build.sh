#!/usr/bin/env bash
# Sets up, builds and runs the project on a fresh Debian machine.
#   ./build.sh demo   build, then render the bundled sample with docx-tools
#   ./build.sh test   build, run every test, then again under ASan and UBSan (scalar searches)
#   ./build.sh windows  cross-build the Windows DLL and docx-tools.exe, and test
#                       them under Wine against the Linux build
set -euo pipefail
cd "$(dirname "$0")"

packages=(g++ cmake ninja-build pkg-config libzip-dev libdeflate-dev zlib1g-dev nlohmann-json3-dev
          libre2-dev libgtest-dev libbenchmark-dev python3 python3-docx zip unzip pandoc cmark-gfm
          libcmark-gfm-dev libcmark-gfm-extensions-dev)
# Only the Windows build needs these: the cross compiler, Wine, and what the
# dependencies' Debian source packages need to be unpacked and built.
windows_packages=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev unicode-data python3-six)
# Only the tests need these: the Dask cluster tests, and pip installing the
# Python package into a virtual environment.
test_packages=(python3-dask python3-distributed python3-venv python3-pip python3-setuptools
               python3-wheel)

install_missing() {  # install_missing [extra packages...]
    local missing=()
    for p in "${packages[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

build() {  # build DIR [cmake options...]
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir"
}

case "${1:-}" in
    demo)
        install_missing
        build build
        ./build/docx-tools content build/sample.docx
        ;;
    test)
        install_missing "${test_packages[@]}"
        build build
        ctest --test-dir build --output-on-failure -j"$(nproc)"
        # The sanitizer build also leaves out the SIMD searches, so that their
        # scalar twins are tested too.
        build build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVRIMEL_DOCX_SANITIZE=ON -DTAVRIMEL_DOCX_BENCH=OFF \
            -DTAVRIMEL_DOCX_SCALAR=ON
        ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
            ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
        ;;
    windows)
        install_missing "${windows_packages[@]}"
        [ -x build/docx-tools ] || build build
        windows/deps.sh build-windows
        build build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
            -DTAVRIMEL_DOCX_WIN_DEPS="$PWD/build-windows/deps/prefix" -DTAVRIMEL_DOCX_BENCH=OFF
        windows/test.sh build-windows build
        ;;
    *)
        echo "usage: $0 demo|test|windows" >&2
        exit 2
        ;;
esac
