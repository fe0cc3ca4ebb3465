#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs one document through docx-tools on Linux and docx-tools.exe under Wine
# and prints "differs: NAME: WHAT" for each result that is not the same: the
# reading commands byte for byte with their exit status; of the documents
# written by replace, write and merge, every part but the properties.
#   compare.sh FILE   (with $wine, $win, $linux_tool and $out set)
set -uo pipefail
doc=$1
name=$(basename "$doc" .docx)
both=("$linux_tool" "$wine $win/docx-tools.exe")

# The output, standard output and exit status of one command on one side.
side() {  # side SIDE ARGS...   (@ in ARGS is this side's output file)
    local i=$1 tool=${both[$1]} args=() a
    shift
    for a in "$@"; do
        [ "$a" = @ ] && a=$out/$name.$i.docx
        args+=("$a")
    done
    $tool "${args[@]}" 2>/dev/null
    echo "exit $?"
    [ -f "$out/$name.$i.docx" ] && unzip -p "$out/$name.$i.docx" -x 'docProps/*' 2>/dev/null
    rm -f "$out/$name.$i.docx"
}

# A Wine program started while the machine is busy has been seen to exit
# before it wrote anything, so a difference counts only if a second run shows
# it too.
compare() {  # compare WHAT ARGS...
    local what=$1
    shift
    cmp -s <(side 0 "$@") <(side 1 "$@") && return
    cmp -s <(side 0 "$@") <(side 1 "$@") && { echo "retried: $name: $what"; return; }
    echo "differs: $name: $what"
}

compare content content "$doc"
compare plain content "$doc" --plain
compare tables tables "$doc"
compare info info "$doc"
compare replace replace "$doc" the THE -o @
compare merge merge -o @ "$doc" "$win/sample.docx"
"$linux_tool" content "$doc" >"$out/$name.md" 2>/dev/null && compare write write "$out/$name.md" -o @
rm -f "$out/$name.md"
