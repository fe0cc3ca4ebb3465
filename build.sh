#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds and runs the project on a fresh Debian machine.
#   ./build.sh demo   build the library and docx-tools, then render the bundled sample
#   ./build.sh test   build everything, run every test, then again under ASan and UBSan
#                     (scalar searches)
#   ./build.sh windows  cross-build the Windows DLL and docx-tools.exe, and test
#                       them under Wine against the Linux build
set -euo pipefail
cd "$(dirname "$0")"

# What the library, docx-tools and the bundled sample need.
build_packages=(g++ cmake ninja-build pkg-config libzip-dev libdeflate-dev zlib1g-dev
                nlohmann-json3-dev libre2-dev libcmark-gfm-dev libcmark-gfm-extensions-dev)
# What the tests and benchmarks add: their frameworks, the readers they check
# our output with (pandoc, cmark-gfm, python-docx, unzip), groff for the manual
# page, the Dask cluster tests, and pip installing the Python package into a
# virtual environment.
test_packages=(libgtest-dev libbenchmark-dev python3 python3-docx unzip pandoc cmark-gfm groff-base
               python3-dask python3-distributed python3-venv python3-pip python3-setuptools
               python3-wheel)
# Only the Windows build needs these: the cross compiler, Wine, what the
# dependencies' Debian source packages need to be unpacked and built, and
# unzip for comparing its documents with the Linux build's.
windows_packages=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev unicode-data python3 python3-six unzip)
# The demo's build leaves out the tests and benchmarks; the test build names
# both options too, so that it turns them back on in a build folder the demo
# configured.
demo_options=(-DBUILD_TESTING=OFF -DTAVRIMEL_DOCX_BENCH=OFF)
test_options=(-DBUILD_TESTING=ON -DTAVRIMEL_DOCX_BENCH=ON)

install_missing() {  # install_missing [extra packages...]
    local missing=()
    for p in "${build_packages[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

run_tests() {  # run_tests DIR: every test of the build, then why any was skipped
    ctest --test-dir "$1" --output-on-failure -j"$(nproc)"
    # ctest shows a skipped test as "Skipped" alone. The reason follows a line
    # "FILE:LINE: Skipped" from GoogleTest, and "SKIPPED: " from the scripts.
    awk '/: Skipped$/ { getline; sub(/^SKIPPED: /, ""); print "skipped: " $0; next }
         sub(/^SKIPPED: /, "") { print "skipped: " $0 }' "$1/Testing/Temporary/LastTest.log" |
        sort | uniq -c
}

build() {  # build DIR [cmake options...]
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir"
}

case "${1:-}" in
    demo)
        install_missing
        build build "${demo_options[@]}"
        ./build/docx-tools content build/sample.docx
        echo
        echo "Next: build/docx-tools --help, man ./docs/docx-tools.1, and the Quick start of README.md" \
            "(Python: PYTHONPATH=build python3)."
        ;;
    test)
        install_missing "${test_packages[@]}"
        build build "${test_options[@]}"
        run_tests build
        # The sanitizer build also leaves out the SIMD searches, so that their
        # scalar twins are tested too.
        build build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVRIMEL_DOCX_SANITIZE=ON -DTAVRIMEL_DOCX_BENCH=OFF \
            -DTAVRIMEL_DOCX_SCALAR=ON
        ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
            run_tests build-asan
        ;;
    windows)
        install_missing "${windows_packages[@]}"
        [ -x build/docx-tools ] || build build "${demo_options[@]}"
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
