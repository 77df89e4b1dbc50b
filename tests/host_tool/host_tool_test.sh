#!/usr/bin/env bash
# plugin-host driving Plugin.dll and the stand-in unarc.dll under Wine, on a
# small packed tree.
#
#   host_tool_test.sh <case> <wine-run.sh> <plugin-host.exe> <unarc-pack.exe> <work folder>
#
#   extract       the whole job: the box closed by --yes, every statement in
#                 order, shown as plugin-host promises, the tree extracted
#   exit-after    Exit at the first statement stops the job early, and
#                 plugin-host still sees the job end
#   unload-after  plugin-host frees its reference at the first statement; the
#                 job goes on to the end and plugin-host sees it end
set -euo pipefail
case_name=$1 run=$2 host=$3 packer=$4 work=$5

windows_path() { printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"; }
fail() {
    echo "FAIL ($case_name): $*"
    echo "--- stdout"; cat "$work/stdout" 2>/dev/null || true
    echo "--- stderr"; cat "$work/stderr" 2>/dev/null || true
    exit 1
}

rm -rf "$work"
sample="$work/sample"
mkdir -p "$sample/nested/deeper" "$sample/many" "$work/extracted"
printf 'readme\n' >"$sample/readme.txt"
printf 'blank\n' >"$sample/with blank.txt"
printf 'apostrophe\n' >"$sample/it's.txt"
printf 'e acute\n' >"$sample/caf"$'\xc3\xa9'".txt"
printf "$(printf '\\%03o' $(seq 0 255))" >"$sample/nested/deeper/all bytes.bin"
: >"$sample/nested/empty.dat"
for i in 1 2 3 4 5 6 7 8; do printf 'file %s\n' "$i" >"$sample/many/file$i.txt"; done

"$run" "$packer" "$(windows_path "$sample")" "$(windows_path "$work/sample.arc")" \
    || fail "unarc-pack failed"

# The statements of the whole job: for each entry, folders included, in the
# archive's order (by stored path, bytewise), its stored path in the OEM code
# page, then the share of entries done as binary64 gives it:
# (100 / total) * done, rounded half to even. Bytes outside 0x20..0x7E shown
# as \xNN. Wine takes its code pages from the locale: the runs below pin one
# whose OEM code page is 437.
export LC_ALL=C.UTF-8
(cd "$sample" && find . -mindepth 1 | sed 's|^\./||' | tr / '\\' | LC_ALL=C sort) >"$work/entries"
entries=$(wc -l <"$work/entries")
files=$(find "$sample" -type f | wc -l)
iconv -f UTF-8 -t CP437 "$work/entries" | perl -ne 'chomp; push @f, $_;
    END { for my $i (1 .. @f) {
        (my $s = $f[$i - 1]) =~ s/([^\x20-\x7E])/sprintf("\\x%02X", ord $1)/ge;
        print "ArcFileName\$ = '\''$s'\''\n";
        printf "ArcProgress\$ = '\''%.0f'\''\n", (100 / @f) * $i } }' >"$work/expected"
total=$((2 * entries))

host_run() {
    local status=0
    "$run" "$host" --yes --timeout 120 "$@" \
        "$(windows_path "$work/sample.arc")" "$(windows_path "$work/extracted")" \
        >"$work/stdout" 2>"$work/stderr" || status=$?
    [ "$status" -eq 0 ] || fail "plugin-host exited with $status"
    received=$(wc -l <"$work/stdout")
    grep -aqx "plugin-host: $received statements received" "$work/stderr" \
        || fail "the summary does not count the $received statements printed"
}
notes() { grep -a '^plugin-host: ' "$work/stderr" || true; }
same_tree() { diff -r "$sample" "$work/extracted" || fail "extracted tree differs from the source"; }

case "$case_name" in
    extract)
        host_run
        diff "$work/expected" "$work/stdout" || fail "statements differ from $work/expected"
        [ "$(notes)" = "plugin-host: closing the information box: \\xEA\\xEE\\xED\\xED\\xE5\\xEA\\xF2\\xFE
plugin-host: $total statements received" ] || fail "unexpected notes on stderr"
        same_tree
        ;;
    exit-after)
        host_run --exit-after 1
        [ "$received" -ge 1 ] && [ "$received" -lt "$total" ] \
            || fail "$received statements: Exit did not cut the job short of $total"
        head -n "$received" "$work/expected" | diff - "$work/stdout" \
            || fail "the statements before the stop differ from the job's first ones"
        notes | grep -qx "plugin-host: called Exit after statement 1" || fail "no Exit noted"
        extracted=$(find "$work/extracted" -type f | wc -l)
        [ "$extracted" -lt "$files" ] || fail "all $files files extracted after Exit"
        ;;
    unload-after)
        # Slow events: the job runs on well after plugin-host let go.
        UNARC_STANDIN_DELAY_MS=20 host_run --unload-after 1
        # Freed while the job's worker waits for statement 1 to be handled: its
        # own reference keeps the plug-in loaded.
        [ "$(notes | sed -n 2p)" = "plugin-host: freed its reference after statement 1; the plug-in is still loaded" ] \
            || fail "the reference was not freed at the first statement, or the job held none"
        diff "$work/expected" "$work/stdout" || fail "statements differ from $work/expected"
        same_tree
        ;;
    *) fail "unknown case" ;;
esac
echo "host tool $case_name: $received statements, as expected"
