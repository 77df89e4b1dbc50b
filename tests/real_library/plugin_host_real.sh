#!/usr/bin/env bash
# plugin-host, the project's own host program, with the real unarc.dll
# beside Plugin.dll, under Wine: each typical archive extracted whole (exit
# code 0, one line per entry, the tree the same as its source), a cut
# archive failing with the library's error (exit code 15), and a link in the
# destination leading out of it refused (exit code 18).
#
#   plugin_host_real.sh <wine-run.sh> <plugin-host.exe in the real testbed> <archives folder> <work folder>
set -euo pipefail
run=$1 host=$2 archives=$3 work=$4

windows_path() { printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"; }
fail() {
    echo "FAIL: $*"
    echo "--- stdout"; cat "$work/stdout" 2>/dev/null || true
    echo "--- stderr"; cat "$work/stderr" 2>/dev/null || true
    exit 1
}
extract() {  # <archive> <destination>; sets status
    status=0
    "$run" "$host" --yes --timeout 120 "$(windows_path "$1")" "$(windows_path "$2")" >"$work/stdout" 2>"$work/stderr" \
        || status=$?
}

rm -rf "$work"
mkdir -p "$work"
entries=$(find "$archives/typical" -mindepth 1 | wc -l)
for archive in "$archives"/typical-*.arc; do
    name=$(basename "$archive")
    extract "$archive" "$work/out-$name"
    [ "$status" -eq 0 ] || fail "$name: plugin-host exited with $status, expected 0"
    [ "$(wc -l <"$work/stdout")" -eq "$entries" ] || fail "$name: $(wc -l <"$work/stdout") lines, expected $entries"
    diff -r "$archives/typical" "$work/out-$name" >/dev/null || fail "$name: the extracted tree differs from its source"
done

head -c -10 "$archives/typical-lzma-blocks.arc" >"$work/cut.arc"
extract "$work/cut.arc" "$work/out-cut"
[ "$status" -eq 15 ] || fail "cut.arc: plugin-host exited with $status, expected 15 (the library's error)"
# A link inside the destination that leads out of it (a folder of the
# archive's own name, "bin", made a link beforehand, as Wine shows a Unix
# symbolic link: a reparse point): nothing is written through it, and the
# job ends as a refused entry naming it.
mkdir -p "$work/out-link" "$work/outside"
ln -s "$work/outside" "$work/out-link/bin"
extract "$archives/typical-stored-one.arc" "$work/out-link"
[ "$status" -eq 18 ] || fail "link: plugin-host exited with $status, expected 18 (a refused entry)"
grep -aq '^plugin-host: refused: an entry would leave the destination or is no file name: bin' "$work/stderr" \
    || fail "link: the refused entry is not named"
[ -z "$(ls -A "$work/outside")" ] || fail "link: written outside the destination through the link: $(ls -A "$work/outside")"

echo "plugin-host with the real library: $(ls "$archives"/typical-*.arc | wc -l) archives of $entries entries, a cut one, and a link leading out"
