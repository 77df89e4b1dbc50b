#!/usr/bin/env bash
# The demo: builds Plugin.dll for 32-bit Windows and extracts an archive with
# it under Wine, driven by plugin-host as a host program drives it.
#
#   bash scripts/demo.sh
#       packs a small sample tree (nested folders; names with a blank, an
#       apostrophe and a letter outside ASCII) with the stand-in packer,
#       extracts it through Plugin.dll and the stand-in unarc.dll, showing
#       plugin-host's progress line, and compares the extracted tree with the
#       source.
#
#   bash scripts/demo.sh --archive FILE --dest DIR --unarc DLL
#       the same with a FreeArc archive and FreeArc's own unarc.dll: no
#       comparison, there is no source tree. DIR is made if missing.
#
# UNARC_STANDIN_DELAY_MS (default 150) slows the stand-in down so that the
# progress can be watched. The first run also sets up what is missing and
# makes Wine's prefix; see the README for how long that takes.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&"$(($1 == 0 ? 1 : 2))"; exit "$1"; }
die() { echo "demo: $*" >&2; exit 2; }

archive="" dest="" unarc=""
while [ $# -gt 0 ]; do
    case "$1" in
        --archive|--dest|--unarc)
            [ $# -ge 2 ] && [ -n "$2" ] || die "$1 needs a path"
            declare "${1#--}=$2"; shift 2 ;;
        -h|--help) usage 0 ;;
        *) echo "demo: unknown argument $1" >&2; usage 2 ;;
    esac
done

# Every argument is checked before anything is set up or built.
if [ -n "$archive$dest$unarc" ]; then
    [ -n "$archive" ] && [ -n "$dest" ] && [ -n "$unarc" ] || die "--archive, --dest and --unarc go together"
    [ -f "$archive" ] || die "--archive $archive: no such file"
    [ -f "$unarc" ] || die "--unarc $unarc: no such file"
    [ ! -e "$dest" ] || [ -d "$dest" ] || die "--dest $dest: exists and is not a folder"
    archive=$(realpath "$archive") unarc=$(realpath "$unarc") dest=$(realpath -m "$dest")
fi

echo "== setup: installing only what is missing (scripts/setup.sh)"
bash scripts/setup.sh
echo "== configure: the windows preset (32-bit, mingw-w64)"
cmake --preset windows >/dev/null
targets=(Plugin plugin-host)
[ -n "$unarc" ] || targets+=(unarc unarc-pack)
echo "== build: ${targets[*]}"
cmake --build --preset windows -j2 --target "${targets[@]}" >/dev/null

build="$PWD/build/windows"
run="$build/wine-run.sh"
work="$build/demo"
if [ ! -f "$build/wineprefix/.ready-2" ]; then
    echo "== Wine: making the build's own prefix (first run only)"
    "$run" cmd /c exit >/dev/null 2>&1 || true
fi

# A Linux path as Wine's Z: drive sees it.
windows_path() { printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"; }

# plugin-host and Plugin.dll on their own, with no unarc.dll beside them:
# the library is the one named with --unarc, under the name the plug-in
# asks for.
rm -rf "$work"
mkdir -p "$work/host" "$work/library"
cp "$build/Plugin.dll" "$build/plugin-host.exe" "$work/host/"
if [ -n "$unarc" ]; then
    cp "$unarc" "$work/library/unarc.dll"
    mkdir -p "$dest"
    echo "== extracting $archive into $dest (your unarc.dll)"
    exec "$run" "$work/host/plugin-host.exe" --yes --unarc "$(windows_path "$work/library/unarc.dll")" \
        "$(windows_path "$archive")" "$(windows_path "$dest")"
fi

cp "$build/standin/unarc.dll" "$work/library/unarc.dll"

sample="$work/sample"
mkdir -p "$sample/docs/old letters" "$sample/media/raw" "$sample/empty folder"
printf 'Hello from the sample tree.\n' >"$sample/readme.txt"
printf 'two words\n' >"$sample/docs/meeting notes.txt"
printf "an apostrophe\n" >"$sample/docs/old letters/don't forget.txt"
printf 'caf\xc3\xa9\n' >"$sample/docs/caf"$'\xc3\xa9'".txt"
head -c 3000 /dev/urandom >"$sample/media/raw/noise.bin"
: >"$sample/media/empty.dat"

echo "== packing $sample with the stand-in packer"
"$run" "$build/unarc-pack.exe" "$(windows_path "$sample")" "$(windows_path "$work/sample.arc")"

echo "== extracting with plugin-host --yes, through the stand-in unarc.dll"
mkdir -p "$work/extracted"
UNARC_STANDIN_DELAY_MS="${UNARC_STANDIN_DELAY_MS:-150}" \
    "$run" "$work/host/plugin-host.exe" --yes --timeout 300 --unarc "$(windows_path "$work/library/unarc.dll")" \
    "$(windows_path "$work/sample.arc")" "$(windows_path "$work/extracted")"

echo "== comparing the extracted tree with the source"
if diff -r "$sample" "$work/extracted"; then
    echo "OK: the extracted tree matches the source ($(find "$sample" -type f | wc -l) files)"
else
    echo "FAIL: the extracted tree differs from the source" >&2
    exit 1
fi
