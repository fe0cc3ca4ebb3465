#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks built Windows binaries through their PE tables.
#   check-dll.sh OBJDUMP exports DLL HEADER   the DLL exports exactly the docx_
#                                             functions that HEADER declares
#   check-dll.sh OBJDUMP imports FILE...      each file loads only system DLLs
#                                             and the library's
#   check-dll.sh OBJDUMP utf8 EXE             EXE's manifest makes UTF-8 its
#                                             ANSI code page
set -euo pipefail
objdump=$1 what=$2
shift 2

case "$what" in
    exports)
        exported=$("$objdump" -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
            sed -n 's/^\t\[ *[0-9]*\] \(.*\)$/\1/p' | sort)
        declared=$(grep -oE '^TAVRIMEL_DOCX_API [^(]*\bdocx_[A-Za-z0-9_]*\(' "$2" |
            grep -oE 'docx_[A-Za-z0-9_]*' | sort)
        if [ -z "$declared" ] || [ "$exported" != "$declared" ]; then
            echo "exports of $1 differ from the functions of $2:"
            diff <(echo "$declared") <(echo "$exported") || true
            exit 1
        fi
        echo "$(wc -l <<<"$exported") exports, as declared"
        ;;
    imports)
        # The DLLs of every Windows install (the C runtime is msvcrt.dll or the
        # Universal CRT's ucrtbase.dll and api-ms-win-crt-* forwarders), and
        # the library's own, which ships beside the programs.
        system='^(kernel32|msvcrt|ucrtbase|advapi32|user32|bcrypt|ws2_32|shell32|ole32|api-ms-win-[a-z0-9-]+|tavrimel-docx-tools)\.dll$'
        status=0
        for f in "$@"; do
            while read -r dll; do
                if ! grep -qiE "$system" <<<"$dll"; then
                    echo "$f loads $dll, which Windows does not ship"
                    status=1
                fi
            done < <("$objdump" -p "$f" | sed -n 's/^\tDLL Name: //p')
        done
        exit $status
        ;;
    utf8)
        # Wine on a UTF-8 locale uses UTF-8 as the ANSI code page anyway, so
        # the manifest itself is checked here.
        "$objdump" -h "$1" | grep -q '\.rsrc' || { echo "$1 has no resources"; exit 1; }
        grep -aq '<activeCodePage[^>]*>UTF-8</activeCodePage>' "$1" ||
            { echo "$1 does not declare UTF-8 as its code page"; exit 1; }
        ;;
    *)
        echo "usage: $0 OBJDUMP exports DLL HEADER | imports FILE... | utf8 EXE" >&2
        exit 2
        ;;
esac
