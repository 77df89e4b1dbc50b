#!/usr/bin/env bash
# plugin-host driving Plugin.dll and the stand-in unarc.dll under Wine, on a
# small packed tree.
#
#   host_tool_test.sh <case> <wine-run.sh> <plugin-host.exe> <unarc-pack.exe> <unarc.dll> <work folder>
#
#   extract      the whole job, the box closed by --yes: with --raw every
#                statement in order, shown as plugin-host promises; into a
#                pipe one line per entry in UTF-8; the tree extracted; the
#                summary read through GetFile; exit code 0
#   exit-after   Exit at the first statement stops the job early: outcome 3,
#                exit code 13
#   outcomes     the exit code follows each other outcome: a missing archive
#                (14), a damaged one (15), a crash in the library (17), an
#                entry that would leave the folder (18), no
#                unarc.dll anywhere (16, with what loading it gives, and 0
#                once --unarc names one); the
#                time up mid-job (the job stopped and waited for) or with the
#                box still open (5)
#   load-errors  the three ways a load fails, each with its own exit code and
#                the system's message: no Plugin.dll, no usable unarc.dll, a
#                DLL without an expected export; and a bad command line
#   bytes        --bytes asks for progress by bytes: on a 6 MiB file the
#                percentage moves while it is written (every statement, and
#                the line per entry into a pipe), 100 after the last name
set -euo pipefail
case_name=$1 run=$2 host=$3 packer=$4 unarc=$5 work=$6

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
archive=$(windows_path "$work/sample.arc")
# Packing this tree takes a second or two under Wine; a packer that hangs is
# ended and named rather than left to the test's own time limit.
packed=0
timeout 60 "$run" "$packer" "$(windows_path "$sample")" "$archive" >/dev/null || packed=$?
[ "$packed" -ne 124 ] || fail "unarc-pack did not end within 60 s"
[ "$packed" -eq 0 ] || fail "unarc-pack failed (exit code $packed)"

# The statements of the whole job: for each entry, folders included, in the
# order the library extracts them (the archive's order, by stored path
# bytewise, but folders and empty files before the files with data), its
# stored path in the ANSI code page, then the share of entries done as
# binary64 gives it: (100 / total) * done, rounded half to even. Bytes
# outside 0x20..0x7E shown as \xNN. Wine takes its code pages from the
# locale: the runs below pin one whose ANSI code page is 1252.
export LC_ALL=C.UTF-8
(cd "$sample" && find . -mindepth 1 \( -type d -o -empty \) -printf '0 %P\n' -o -printf '1 %P\n') \
    | tr / '\\' | LC_ALL=C sort -s -k1,1 -k2 | cut -d' ' -f2- >"$work/entries"
entries=$(wc -l <"$work/entries")
files=$(find "$sample" -type f | wc -l)
iconv -f UTF-8 -t CP1252 "$work/entries" | perl -ne 'chomp; push @f, $_;
    END { for my $i (1 .. @f) {
        (my $s = $f[$i - 1]) =~ s/([^\x20-\x7E])/sprintf("\\x%02X", ord $1)/ge;
        print "ArcFileName\$ = '\''$s'\''\n";
        printf "ArcProgress\$ = '\''%.0f'\''\n", (100 / @f) * $i } }' >"$work/expected"
# Into a pipe: "[ pp%] name", the name back in UTF-8.
perl -ne 'chomp; push @f, $_;
    END { printf "[%3.0f%%] %s\n", (100 / @f) * $_, $f[$_ - 1] for 1 .. @f }' "$work/entries" >"$work/expected-lines"
total=$((2 * entries))
box_note="plugin-host: closing the information box (--yes): коннектю"

# Runs plugin-host on its arguments; status and received are set after.
host() {
    status=0
    "$run" "$host" "$@" >"$work/stdout" 2>"$work/stderr" || status=$?
}
expect_status() { [ "$status" -eq "$1" ] || fail "plugin-host exited with $status, expected $1"; }
notes() { grep -a '^plugin-host: ' "$work/stderr" || true; }
has_note() { notes | grep -Eqx "plugin-host: $1" || fail "no note matching: $1"; }
summary() { has_note "$1 \(outcome $2\); $3 statements in [0-9]+\.[0-9] s"; }
same_tree() { diff -r "$sample" "$work/extracted" || fail "extracted tree differs from the source"; }

case "$case_name" in
    extract)
        host --yes --raw --timeout 120 --unarc "$(windows_path "$unarc")" "$archive" "$(windows_path "$work/extracted")"
        expect_status 0
        diff "$work/expected" "$work/stdout" || fail "statements differ from $work/expected"
        [ "$(notes | sed -n 1p)" = "$box_note" ] || fail "the box's text was not noted first"
        summary "done: $entries entries" 2 "$total"
        [ "$(notes | wc -l)" -eq 2 ] || fail "unexpected notes on stderr"
        same_tree

        rm -rf "$work/extracted"
        host --yes --timeout 120 --unarc "$(windows_path "$unarc")" "$archive" "$(windows_path "$work/extracted")"
        expect_status 0
        diff "$work/expected-lines" "$work/stdout" || fail "lines into a pipe differ from $work/expected-lines"
        same_tree
        ;;
    exit-after)
        host --yes --raw --timeout 120 --exit-after 1 --unarc "$(windows_path "$unarc")" \
            "$archive" "$(windows_path "$work/extracted")"
        expect_status 13
        received=$(wc -l <"$work/stdout")
        [ "$received" -ge 1 ] && [ "$received" -lt "$total" ] \
            || fail "$received statements: Exit did not cut the job short of $total"
        head -n "$received" "$work/expected" | diff - "$work/stdout" \
            || fail "the statements before the stop differ from the job's first ones"
        has_note "called Exit after statement 1"
        summary "stopped[^(]*" 3 "$received"
        [ "$(find "$work/extracted" -type f | wc -l)" -lt "$files" ] || fail "all $files files extracted after Exit"
        ;;
    outcomes)
        dest=$(windows_path "$work/extracted")
        host --yes --timeout 120 --unarc "$(windows_path "$unarc")" "$(windows_path "$work/missing.arc")" "$dest"
        expect_status 14
        summary "[^(]+" 4 0

        head -c 40 "$work/sample.arc" >"$work/damaged.arc"
        host --yes --timeout 120 --unarc "$(windows_path "$unarc")" "$(windows_path "$work/damaged.arc")" "$dest"
        expect_status 15
        summary "failed: this is not FreeArc archive or this archive is corrupt" 5 0

        UNARC_STANDIN_FAULT=x:access-violation \
            host --yes --timeout 120 --unarc "$(windows_path "$unarc")" "$archive" "$dest"
        expect_status 17
        summary "failed: [^(]*fault[^(]*" 7 2

        # An entry that would leave the folder, written by hand in the
        # stand-in's format (docs/archive-format.md): refused, and the file
        # the library had opened there is gone again.
        python3 - "$work/escaping.arc" <<'PY'
import struct, sys, zlib
entries = [("a.txt", b"inside\n"), ("..\\outside.txt", b"outside\n")]
directory = b"".join(struct.pack("<BH", 0, len(p)) + p.encode() + struct.pack("<QI", len(d), zlib.crc32(d))
                     for p, d in entries)
with open(sys.argv[1], "wb") as out:
    out.write(b"UASTAND1" + struct.pack("<II", len(entries), len(directory)) + directory)
    out.write(b"".join(d for _, d in entries))
PY
        host --yes --timeout 120 --unarc "$(windows_path "$unarc")" "$(windows_path "$work/escaping.arc")" "$dest"
        expect_status 18
        summary "refused: [^(]*" 8 2
        [ ! -e "$work/outside.txt" ] || fail "the refused entry's file is still outside the folder"

        # plugin-host and Plugin.dll alone in a folder, run from there: no
        # unarc.dll beside them, none loaded first, none along the search path.
        alone="$work/alone"
        mkdir -p "$alone"
        cp "$host" "$(dirname "$host")/Plugin.dll" "$alone/"
        host_alone=$alone/$(basename "$host")
        status=0
        (cd "$alone" && "$run" "$host_alone" --yes --timeout 120 "$archive" "$dest") \
            >"$work/stdout" 2>"$work/stderr" || status=$?
        expect_status 16
        # The job names the path it tried and the system's error, with its number.
        summary "failed: unarc.dll could not be loaded: .+\\\\alone\\\\unarc\.dll: .+ \(error 2\).*" 6 0
        has_note "beside the plug-in, Z:.*\\\\alone\\\\unarc\.dll: .+ \(error 2\)"
        has_note "in the system folder, .+\\\\unarc\.dll: .+ \(error 2\)"
        # The same with --unarc: loaded first, the plug-in's search by name finds it.
        rm -rf "$work/extracted"
        status=0
        (cd "$alone" && "$run" "$host_alone" --yes --timeout 120 --unarc "$(windows_path "$unarc")" "$archive" "$dest") \
            >"$work/stdout" 2>"$work/stderr" || status=$?
        expect_status 0
        same_tree

        # The time is up mid-job: the job is asked to stop and waited for.
        UNARC_STANDIN_DELAY_MS=400 \
            host --yes --timeout 2 --unarc "$(windows_path "$unarc")" "$archive" "$dest"
        expect_status 5
        has_note "time is up: asked the job to stop \(Exit\); waiting up to 30 s for it to end"
        summary "stopped[^(]*" 3 "[0-9]+"

        # Nobody closes the box (no --yes; it is invisible under Wine).
        host --timeout 1 --unarc "$(windows_path "$unarc")" "$archive" "$dest"
        expect_status 5
        has_note "waiting for you to close the information box \(--yes closes it\)"
        has_note "gave up after 1 s: the information box is still open"
        ;;
    load-errors)
        # A file called unarc.dll without FreeArcExtract: any other DLL will do.
        mkdir -p "$work/wrong"
        cp "$(dirname "$host")/Plugin.dll" "$work/wrong/unarc.dll"
        missing=$(windows_path "$work/nowhere")
        # exit code | arguments | the note that must say why
        while IFS='|' read -r code arguments note; do
            eval "set -- $arguments"
            # Each fails before any job; should one start, the box is closed
            # and the job given a minute at most.
            host --yes --timeout 60 "$@" "$archive" "$(windows_path "$work/extracted")"
            expect_status "$code"
            has_note "$note"
        done <<EOF
3|--plugin '$missing\\Plugin.dll'|cannot load the plug-in .*\\\\nowhere\\\\Plugin\.dll: .+ \(error 126\)
3|--plugin '$(windows_path "$unarc")'|.*unarc\.dll is not the plug-in: it has no export SetParentWindow: .+ \(error 127\)
4|--unarc '$missing\\unarc.dll'|cannot load the unarc\.dll given with --unarc \(.*\\\\nowhere\\\\unarc\.dll\): .+ \(error 126\)
4|--unarc '$(windows_path "$work/wrong/unarc.dll")'|.*\\\\wrong\\\\unarc\.dll is no usable unarc\.dll: it has no export FreeArcExtract: .+ \(error 127\)
4|--unarc '$(windows_path "$work/sample.arc")'|--unarc .*sample\.arc: the file must be called unarc\.dll, the name the plug-in looks for
2|--timeout soon|--timeout needs a whole number
EOF
        ;;
    bytes)
        # 6 MiB and a little ("origsize" 6): each MiB written is 100 / 7
        # percent. big.bin, first by stored path, is named and written, then
        # small.txt shares its last piece; 100 once the job is done.
        mkdir -p "$work/big" "$work/big-out"
        head -c $((6 * 1024 * 1024 + 1000)) /dev/zero | tr '\0' 'b' >"$work/big/big.bin"
        printf 'small\n' >"$work/big/small.txt"
        big_archive=$(windows_path "$work/big.arc")
        timeout 60 "$run" "$packer" "$(windows_path "$work/big")" "$big_archive" >/dev/null \
            || fail "unarc-pack failed on the big tree"
        printf "ArcFileName\$ = '%s'\n" big.bin >"$work/expected-bytes"
        printf "ArcProgress\$ = '%s'\n" 0 14 28 42 57 71 85 >>"$work/expected-bytes"
        printf "ArcFileName\$ = '%s'\n" small.txt >>"$work/expected-bytes"
        printf "ArcProgress\$ = '%s'\n" 85 100 >>"$work/expected-bytes"
        host --yes --raw --bytes --timeout 120 --unarc "$(windows_path "$unarc")" "$big_archive" \
            "$(windows_path "$work/big-out")"
        expect_status 0
        diff "$work/expected-bytes" "$work/stdout" || fail "statements differ from $work/expected-bytes"
        summary "done: 2 entries" 2 11
        diff -r "$work/big" "$work/big-out" || fail "extracted tree differs from the source"

        # Into a pipe: a line per entry, with the percentage at its name.
        rm -rf "$work/big-out"
        host --yes --bytes --timeout 120 --unarc "$(windows_path "$unarc")" "$big_archive" \
            "$(windows_path "$work/big-out")"
        expect_status 0
        printf '[  0%%] big.bin\n[ 85%%] small.txt\n' | diff - "$work/stdout" || fail "lines into a pipe differ"

        # Without --bytes, the same archive by entries.
        rm -rf "$work/big-out"
        host --yes --raw --timeout 120 --unarc "$(windows_path "$unarc")" "$big_archive" \
            "$(windows_path "$work/big-out")"
        expect_status 0
        printf "ArcFileName\$ = 'big.bin'\nArcProgress\$ = '50'\nArcFileName\$ = 'small.txt'\nArcProgress\$ = '100'\n" \
            | diff - "$work/stdout" || fail "statements by entries differ"
        ;;
    *) fail "unknown case" ;;
esac
echo "host tool $case_name: as expected"
