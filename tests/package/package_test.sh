#!/usr/bin/env bash
# scripts/package.sh run in two copies of the source, in folders of different
# names and depths: the Plugin.dll and the zip must be the same bytes, and the
# zip must hold exactly the package's five files, the DLL stripped, with the
# version and the Windows version its header and resource promise.
#
#   package_test.sh <source folder> <work folder> <project version> <wine-run.sh> <plugin-host.exe> <unarc.dll>
set -euo pipefail
source_dir=$1 work=$2 version=$3 run=$4 host=$5 unarc=$6
name="Plugin-$version-win32"
status=0
fail() { echo "FAIL: $*"; status=1; }

rm -rf "$work"
copies=("$work/a/src" "$work/second/copy of the source")
for copy in "${copies[@]}"; do
    mkdir -p "$copy"
    tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
    bash "$copy/scripts/package.sh" >"$copy.log" 2>&1 || { cat "$copy.log"; echo "FAIL: package.sh failed in $copy"; exit 1; }
done
one="${copies[0]}/build/package" two="${copies[1]}/build/package"

cmp "$one/Plugin.dll" "$two/Plugin.dll" || fail "Plugin.dll differs between the two folders"
cmp "$one/$name.zip" "$two/$name.zip" || fail "$name.zip differs between the two folders"
printed=$(sed -n "s/^package: SHA-256 \([0-9a-f]*\)  $name.zip$/\1/p" "${copies[0]}.log")
[ "$printed" = "$(sha256sum <"$one/$name.zip" | cut -d' ' -f1)" ] || fail "the printed SHA-256 is not the zip's"

# The contents, in order, each file as the source has it (the DLL: stripped).
unpacked="$work/unpacked"
python3 - "$one/$name.zip" "$unpacked" >"$work/listing" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    for entry in archive.infolist():
        print(entry.filename, entry.date_time, oct(entry.external_attr >> 16))
    archive.extractall(sys.argv[2])
PY
expected=""
for file in Plugin.dll plugin_api.h guide.md LICENSE CHANGELOG.md; do
    expected+="$name/$file (1980, 1, 1, 0, 0, 0) 0o644"$'\n'
done
[ "$(cat "$work/listing")" = "${expected%$'\n'}" ] || fail "the zip holds:
$(cat "$work/listing")"
for pair in host_interface/plugin_api.h:plugin_api.h docs/guide.md:guide.md LICENSE:LICENSE CHANGELOG.md:CHANGELOG.md; do
    cmp "$source_dir/${pair%%:*}" "$unpacked/$name/${pair#*:}" || fail "${pair#*:} is not the source's ${pair%%:*}"
done
grep -q "unarc.dll" "$unpacked/$name/LICENSE" || fail "LICENSE does not say where unarc.dll comes from"

dll="$unpacked/$name/Plugin.dll"
objdump=i686-w64-mingw32-objdump
"$objdump" -t "$dll" | grep -qx "no symbols" || fail "the packaged Plugin.dll is not stripped"
headers=$("$objdump" -p "$dll")
field() { sed -nE "s|^$1\s+(.*)$|\1|p" <<<"$headers" | head -1; }
[ "$(field 'Time/Date')" = "Thu Jan  1 00:00:00 1970" ] || fail "the PE header has a time stamp: $(field 'Time/Date')"
for pair in MajorOSystemVersion:6 MinorOSystemVersion:0 MajorSubsystemVersion:6 MinorSubsystemVersion:0 \
            Subsystem:"00000002	(Windows GUI)"; do
    [ "$(field "${pair%%:*}")" = "${pair#*:}" ] || fail "${pair%%:*} is '$(field "${pair%%:*}")', expected '${pair#*:}'"
done

# One version everywhere: the file name, the version resource, GetShortInfo.
resource=$(i686-w64-mingw32-windres -i "$dll" -O rc)
IFS=. read -r major minor patch <<<"$version"
grep -q "FILEVERSION $major, $minor, $patch, 0$" <<<"$resource" || fail "FILEVERSION is not $version.0"
grep -q "VALUE \"ProductVersion\", \"$version\"$" <<<"$resource" || fail "ProductVersion is not $version"
grep -qa "FreeArc extraction plug-in $version: " "$dll" || fail "the information text does not carry $version"

# The stripped DLL still loads and runs a job: with no archive there, the job
# ends as "nothing to do" (outcome 4), which plugin-host exits with as 14.
windows_path() { printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"; }
code=0
"$run" "$host" --yes --timeout 60 --plugin "$(windows_path "$dll")" --unarc "$(windows_path "$unarc")" \
    "$(windows_path "$work/no such.arc")" "$(windows_path "$work/out")" >"$work/host.log" 2>&1 || code=$?
[ "$code" -eq 14 ] || fail "plugin-host on the packaged Plugin.dll exited with $code, expected 14: $(cat "$work/host.log")"

[ $status -eq 0 ] && echo "release package: $name.zip identical from two folders; contents, header and version as expected; the packaged DLL runs a job"
exit $status
