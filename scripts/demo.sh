#!/usr/bin/env bash
# The demo: builds Plugin.dll for 32-bit Windows and extracts an archive with
# it under Wine, driven by plugin-host as a host program drives it.
#
#   bash scripts/demo.sh
#       packs a small sample tree (nested folders; names with a blank, an
#       apostrophe and a letter outside ASCII) with the stand-in packer,
#       extracts it through Plugin.dll and the stand-in unarc.dll, shows each
#       statement the plug-in sends as it comes, and compares the extracted
#       tree with the source.
#
#   bash scripts/demo.sh --archive FILE --dest DIR --unarc DLL
#       the same with a FreeArc archive and a unarc.dll of your own (the real
#       library): no comparison, there is no source tree.
#
# UNARC_STANDIN_DELAY_MS (default 150) slows the stand-in down so that the
# statements can be watched arriving.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&"$(($1 == 0 ? 1 : 2))"; exit "$1"; }

archive="" dest="" unarc=""
while [ $# -gt 0 ]; do
    case "$1" in
        --archive) archive="${2:?}"; shift 2 ;;
        --dest) dest="${2:?}"; shift 2 ;;
        --unarc) unarc="${2:?}"; shift 2 ;;
        -h|--help) usage 0 ;;
        *) usage 2 ;;
    esac
done
if [ -n "$archive$dest$unarc" ] && { [ -z "$archive" ] || [ -z "$dest" ] || [ -z "$unarc" ]; }; then
    echo "demo: --archive, --dest and --unarc go together" >&2
    usage 2
fi

echo "== setup"
bash scripts/setup.sh
echo "== build (windows preset)"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)" >/dev/null

build="$PWD/build/windows"
run="$build/wine-run.sh"
work="$build/demo"

# A Linux path as Wine's Z: drive sees it.
windows_path() { printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"; }

if [ -n "$unarc" ]; then
    # The plug-in finds unarc.dll beside the program that loads it.
    scratch="$work/with-your-unarc"
    rm -rf "$scratch"
    mkdir -p "$scratch" "$dest"
    cp "$build/Plugin.dll" "$build/plugin-host.exe" "$scratch/"
    cp "$unarc" "$scratch/unarc.dll"
    echo "== extracting $archive into $dest (your unarc.dll)"
    "$run" "$scratch/plugin-host.exe" --yes "$(windows_path "$archive")" "$(windows_path "$dest")"
    exit
fi

rm -rf "$work"
sample="$work/sample"
mkdir -p "$sample/docs/old letters" "$sample/media/raw" "$sample/empty folder"
printf 'Hello from the sample tree.\n' >"$sample/readme.txt"
printf 'two words\n' >"$sample/docs/meeting notes.txt"
printf "an apostrophe\n" >"$sample/docs/old letters/don't forget.txt"
printf 'caf\xc3\xa9\n' >"$sample/docs/caf"$'\xc3\xa9'".txt"
head -c 3000 /dev/urandom >"$sample/media/raw/noise.bin"
: >"$sample/media/empty.dat"

echo "== packing $sample"
"$run" "$build/unarc-pack.exe" "$(windows_path "$sample")" "$(windows_path "$work/sample.arc")"

echo "== extracting with plugin-host --yes (statements as they come)"
mkdir -p "$work/extracted"
UNARC_STANDIN_DELAY_MS="${UNARC_STANDIN_DELAY_MS:-150}" \
    "$run" "$build/plugin-host.exe" --yes --timeout 300 \
    "$(windows_path "$work/sample.arc")" "$(windows_path "$work/extracted")"

echo "== comparing the extracted tree with the source"
if diff -r "$sample" "$work/extracted"; then
    echo "OK: the extracted tree matches the source ($(find "$sample" -type f | wc -l) files)"
else
    echo "FAIL: the extracted tree differs from the source" >&2
    exit 1
fi
