#!/bin/bash
# Writes the fuzzer's seed archives (corpus/*.arc beside this script) with
# arc-write: small real FreeArc archives, stored and LZMA, in one block and
# in several, with folders, empty files and folders, names outside ASCII,
# and one without entries. Every footer is comment-less, as the writer
# writes them; the fuzzer adds comments.
#
#   tests/fuzz_real/make_corpus.sh <arc-write> [corpus folder]
#
# arc-write is built natively: build/native/arc-write, or, in a windows
# build with the real library given, build/windows/real-library-native/arc-write.
set -euo pipefail
arc_write=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
corpus=$(realpath -m "${2:-$here/corpus}")
mkdir -p "$corpus"
source=$(mktemp -d)
trap 'rm -rf "$source"' EXIT

# A small tree: text that compresses, bytes that do not, nesting, empties.
tree="$source/tree"
mkdir -p "$tree/docs/notes" "$tree/empty dir" "$tree/bin"
printf 'alpha\r\n' > "$tree/a.txt"
seq 1 300 > "$tree/docs/numbers.txt"
for i in $(seq 1 40); do echo "line $i of the meeting notes"; done > "$tree/docs/notes/meeting.txt"
: > "$tree/docs/empty.txt"
awk 'BEGIN { x = 12345; for (i = 0; i < 600; i++) { x = (x * 1103515245 + 12345) % 2147483648; printf "%c", 65 + x % 26 } }' \
    > "$tree/bin/noise.dat"

"$arc_write" --method storing "$tree" "$corpus/stored-one-block.arc"
"$arc_write" --method storing --block-bytes 800 "$tree" "$corpus/stored-blocks.arc"
"$arc_write" --method lzma "$tree" "$corpus/lzma-one-block.arc"
"$arc_write" --method lzma --block-bytes 800 "$tree" "$corpus/lzma-blocks.arc"

# Two blocks of different methods; names with blanks, a quote, accents and
# Cyrillic; a file in a folder that has no entry of its own.
cat > "$source/mixed.table" <<'TABLE'
block	lzma
file		readme.txt	read me first\nthen the rest\n
dir		caf\xC3\xA9
file	caf\xC3\xA9	it's here.txt	quoted
block	storing
file	\xD0\x94\xD0\xBE\xD0\xBA	\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt	report
file	deep/er/still	leaf.txt	leaf
file		empty	
TABLE
"$arc_write" --table "$source/mixed.table" "$corpus/mixed-methods.arc"

# No entries: no directory, no data blocks.
mkdir "$source/nothing"
"$arc_write" --method storing "$source/nothing" "$corpus/no-entries.arc"
