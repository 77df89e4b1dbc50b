#!/usr/bin/env bash
# Reads unarc.dll's headers with objdump: a 32-bit module named unarc.dll
# exporting FreeArcExtract alone, by its plain name, and importing nothing
# but system libraries (no compiler runtime DLL to ship beside it).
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
[ $status -eq 0 ] && echo "unarc.dll: exports FreeArcExtract; imports: $imports"
exit $status
