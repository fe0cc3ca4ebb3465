#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests the Windows build under Wine: the suites and checks that ctest knows,
# a non-ASCII path through docx-tools.exe, and the same outputs as the Linux
# build for every corpus document.
#   windows/test.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR
set -euo pipefail
here=$(realpath "$(dirname "$0")")
win=$(realpath "$1")
linux_tool=$(realpath "$2")/docx-tools
corpus=${DOCX_CORPUS_DIR:-$here/../../shared/corpus/real}

failures=0
fail() {
    echo "FAILED: $*" | tee /dev/stderr
    failures=$((failures + 1))
}

export WINEPREFIX=$win/wine WINEDEBUG=-all
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
start=$SECONDS
# A wineserver that outlives each program: one started by a test would keep
# ctest's output pipe open after the test ends.
wineserver -k 2>/dev/null || true
wineserver -p </dev/null >/dev/null 2>&1 || true
trap "wineserver -k 2>/dev/null || true" EXIT
if ! timeout 300 wineboot -i >/dev/null 2>&1; then
    echo "SKIPPED: the Windows tests: Wine cannot start on this machine (wineboot -i failed)"
    exit 0
fi
echo "Wine prefix ready in $((SECONDS - start)) s"

ctest --test-dir "$win" --output-on-failure -j2 --timeout 900 || fail "ctest"

win_tool() { "$wine" "$win/docx-tools.exe" "$@"; }

# A document and an output under non-ASCII names, given as UTF-8 as a host
# whose code page is UTF-8 gives them.
paths=$win/wine-paths
rm -rf "$paths" && mkdir -p "$paths/Grüße"
cp "$win/sample.docx" "$paths/Grüße/Ünïcødé.docx"
cd "$paths"
read_non_ascii() {
    [ "$(win_tool content Grüße/Ünïcødé.docx)" = "$("$linux_tool" content Grüße/Ünïcødé.docx)" ]
}
write_non_ascii() {
    rm -f Grüße/Ausgabe-ÄÖÜ.docx
    echo "# Überschrift" | win_tool write - -o Grüße/Ausgabe-ÄÖÜ.docx || true
    [ "$("$linux_tool" content Grüße/Ausgabe-ÄÖÜ.docx 2>&1)" = "# Überschrift" ]
}
# Each is tried twice: a Wine program started while the machine is busy has
# been seen to exit before it wrote anything.
read_non_ascii || read_non_ascii || fail "content of a non-ASCII path"
write_non_ascii || write_non_ascii || fail "write to a non-ASCII path"
cd - >/dev/null

if [ -d "$corpus" ]; then
    out=$win/compare
    rm -rf "$out" && mkdir -p "$out"
    export wine win linux_tool out
    find "$corpus" -name '*.docx' -print0 | sort -z |
        xargs -0 -n 1 -P 2 "$here/compare.sh" >"$out/report" || true
    cat "$out/report"
    n=$(find "$corpus" -name '*.docx' | wc -l)
    different=$(grep -c '^differs' "$out/report" || true)
    echo "corpus: $n documents, $different with an output that differs from Linux"
    [ "$different" -eq 0 ] || fail "outputs differ from Linux"
else
    echo "SKIPPED: the comparison with Linux: no corpus at $corpus"
fi

echo "Windows tests under Wine: $((SECONDS - start)) s, $failures failed"
[ "$failures" -eq 0 ]
