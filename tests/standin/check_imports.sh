#!/usr/bin/env bash
# Reads unarc.dll's headers with objdump: a 32-bit module named unarc.dll
# exporting FreeArcExtract alone, by its plain name, importing nothing but
# system libraries (no compiler runtime DLL to ship beside it), and
# importing by name what a caller may redirect in its import table:
# KERNEL32's CreateThread (its timer and work threads) and msvcrt's
# _beginthreadex, abort, exit and _amsg_exit (its helpers and its ways out),
# _wopen, _wmkdir and _wremove (its file work) and printf (its errors), as the
# real library's.
set -euo pipefail
dll="$1"
objdump=$(command -v i686-w64-mingw32-objdump || command -v objdump)
headers=$("$objdump" -p "$dll")
status=0
fail() { echo "FAIL: $*"; status=1; }

grep -q "^architecture: i386" <<<"$("$objdump" -f "$dll")" || fail "machine is not i386"
grep -q "^Name .*unarc.dll$" <<<"$headers" || fail "export directory does not name unarc.dll"
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" \
    | sed -nE 's/^\s*\[\s*[0-9]+\] (\S+)$/\1/p' | tr '\n' ' ')
[ "$exports" = "FreeArcExtract " ] || fail "exports are '$exports', expected 'FreeArcExtract '"
imports=$(sed -nE 's/^\s*DLL Name: (.*)$/\1/p' <<<"$headers" | tr 'a-z' 'A-Z' | sort -u | tr '\n' ' ')
for import in $imports; do
    case "$import" in
        KERNEL32.DLL | MSVCRT.DLL | USER32.DLL | ADVAPI32.DLL) ;;
        *) fail "imports $import, not a system library" ;;
    esac
done

# Every function imported by name, as LIBRARY!name (library in capitals);
# one imported by ordinal has no name on its line and is left out.
named=$(awk '
    /^[ \t]*DLL Name:/ { library = toupper($3); next }
    /^[ \t]*vma:/ || /^[ \t]*$/ { next }
    library != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print library "!" $3 }
' <<<"$(sed -n '/The Import Tables/,/The Export Tables/p' <<<"$headers")")
for wanted in KERNEL32.DLL!CreateThread MSVCRT.DLL!_beginthreadex MSVCRT.DLL!abort MSVCRT.DLL!exit \
    MSVCRT.DLL!_amsg_exit MSVCRT.DLL!_wopen MSVCRT.DLL!_wmkdir MSVCRT.DLL!_wremove MSVCRT.DLL!printf; do
    grep -qxF "$wanted" <<<"$named" || fail "does not import $wanted by name"
done
[ $status -eq 0 ] && echo "unarc.dll: exports FreeArcExtract; imports: $imports; by name among them:" \
    "CreateThread _beginthreadex abort exit _amsg_exit _wopen _wmkdir _wremove printf"
exit $status
