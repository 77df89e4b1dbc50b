#!/usr/bin/env bash
# Reads Plugin.dll's headers with objdump and fails on anything a host or a
# bare Windows machine would trip over: the module name, the machine, a
# missing, extra, decorated or misnumbered export, or an import of anything
# but the system libraries (unarc.dll is looked for when a job needs it, so
# the plug-in loads where it is missing).
set -euo pipefail
dll="$1"
objdump=$(command -v i686-w64-mingw32-objdump || command -v objdump)
headers=$("$objdump" -p "$dll") || { echo "FAIL: cannot read $dll"; exit 1; }
status=0
fail() { echo "FAIL: $*"; status=1; }

grep -q "^architecture: i386" <<<"$("$objdump" -f "$dll")" || fail "machine is not i386"
grep -q "^Name .*Plugin.dll$" <<<"$headers" || fail "export directory does not name Plugin.dll"

expected="1 Copyright
2 GetShortInfo
3 GetInfo
4 GetType
5 SetPath
6 SetParentWindow
7 Draw
8 SetFile
9 GetFile
10 SetData
11 GetData
12 Exit
13 Extract"
base=$(sed -nE 's/^Ordinal Base\s+([0-9]+)$/\1/p' <<<"$headers")
# The name table's lines read "[   N] Name", N being the ordinal less the base.
actual=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" \
    | sed -nE 's/^\s*\[\s*([0-9]+)\] ([A-Za-z_][A-Za-z0-9_@]*)$/\1 \2/p' \
    | while read -r index name; do echo "$((index + base)) $name"; done | sort -n)
[ "$actual" = "$expected" ] || fail "exports differ:
--- expected
$expected
--- actual
$actual"
addresses=$(sed -nE 's/^\s*Export Address Table\s+([0-9a-f]+)$/\1/p' <<<"$headers" | head -1)
[ "$((16#$addresses))" -eq 13 ] || fail "$((16#$addresses)) exported addresses, expected 13"

imports=$(sed -nE 's/^\s*DLL Name: (.*)$/\1/p' <<<"$headers" | tr 'a-z' 'A-Z' | sort -u | tr '\n' ' ')
allowed="KERNEL32.DLL MSVCRT.DLL USER32.DLL "
[ "$imports" = "$allowed" ] || fail "imports are '$imports', expected '$allowed'"

# Loading runs none of the plug-in's code: no static constructor at all.
nm=$(command -v i686-w64-mingw32-nm || command -v nm)
constructors=$("$nm" "$dll" | grep -E "_GLOBAL__sub_I|__static_initialization" || true)
[ -z "$constructors" ] || fail "static constructors run at load: $constructors"

[ $status -eq 0 ] && echo "Plugin.dll: 13 exports by name and ordinal; imports: $imports"
exit $status
