#!/usr/bin/env bash
# Benchmarks of the built Plugin.dll with a real FreeArc unarc.dll, under
# Wine. They print figures and never fail; each takes minutes.
#
#   bash scripts/bench-real-library.sh overhead [rounds [pairs]]
#       the whole job through Plugin.dll against the library alone, on four
#       shapes of archive, without a window and with one, each run a process
#       of its own; then each comparison's two sides in turn in one process,
#       pairs (default 8) of runs side by side (job-overhead)
#   bash scripts/bench-real-library.sh long-life [valid-jobs [damaged-jobs]]
#       thousands of jobs in one process, valid archives and then damaged
#       ones, with threads, handles and memory every 1,000 jobs (long-life)
#   bash scripts/bench-real-library.sh tiny [jobs]
#       the cost of a job on a tiny archive, and of loading a fresh copy of
#       unarc.dll (long-life tiny)
#
# The library: UNARC_DLL=/path/to/unarc.dll, or else the one kept beside the
# repository (../shared/real-unarc/unarc.dll). The archives are written once
# with arc-write (native build) into build/bench-real; delete that folder to
# write them again. The programs run from build/windows/real-bench, where
# Plugin.dll, the programs and the library are copied side by side.
set -euo pipefail
what="${1:-}"
case "$what" in
    overhead | long-life | tiny) shift ;;
    *)
        sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2
        exit 2
        ;;
esac
dll="${UNARC_DLL:-}"
cd "$(dirname "$0")/.."
if [ -z "$dll" ] && [ -f ../shared/real-unarc/unarc.dll ]; then dll=../shared/real-unarc/unarc.dll; fi
if [ -z "$dll" ] || [ ! -f "$dll" ]; then
    echo "bench-real-library: no real unarc.dll (UNARC_DLL=/path/to/unarc.dll)" >&2
    exit 2
fi
dll="$(realpath "$dll")"

# Only the targets needed: the machine is shared.
cmake --preset windows >/dev/null
cmake --build --preset windows --target Plugin job-overhead long-life -j2 >/dev/null
bed=build/windows/real-bench
mkdir -p "$bed"
cp build/windows/testbed/Plugin.dll build/windows/testbed/job-overhead.exe build/windows/testbed/long-life.exe "$bed/"
cp "$dll" "$bed/unarc.dll"
run() { build/windows/wine-run.sh "$@"; }

if [ "$what" = overhead ]; then
    archives=build/bench-real
    if [ ! -f "$archives/.made" ]; then
        cmake --preset native >/dev/null
        cmake --build --preset native --target arc-write -j2 >/dev/null
        rm -rf "$archives"
        mkdir -p "$archives/trees"
        echo "writing the archives' trees and archives into $archives (once)"
        # The trees: text of words chosen by a fixed generator, so the same
        # bytes every time, and LZMA shrinks them about as it does real text.
        python3 - "$archives/trees" <<'EOF'
import os, random, sys
root = sys.argv[1]
words = b"alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee zulu".split()
state = [20261213]
def rand():
    state[0] = state[0] * 16807 % 2147483647
    return state[0]
def text(size):
    out, length = [], 0
    while length < size:
        line = b" ".join(words[rand() % len(words)] for _ in range(1 + rand() % 12)) + b"\r\n"
        out.append(line)
        length += len(line)
    return b"".join(out)[:size]
def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
# 2,000 small files in 20 folders
for d in range(1, 21):
    for f in range(1, 101):
        put(f"{root}/small-in-folders/dir{d:02}/file{f:03}.txt", text(200 + rand() % 1600))
# 3,000 small files in one folder
for f in range(1, 3001):
    put(f"{root}/one-folder/file{f:04}.txt", text(100 + rand() % 800))
# one file of 32 MiB: text with a quarter of noise, about 3:1 under LZMA
noise = random.Random(20261213)
put(f"{root}/big-lzma/big.dat", b"".join(text(48 * 1024) + noise.randbytes(16 * 1024) for _ in range(512)))
# 1,000 files of 16 KiB in 10 folders, each file a block of its own
for d in range(1, 11):
    for f in range(1, 101):
        put(f"{root}/many-blocks/dir{d:02}/file{f:03}.txt", text(16 * 1024))
EOF
        write=build/native/arc-write
        $write --method storing "$archives/trees/small-in-folders" "$archives/small-in-folders.arc"
        $write --method storing "$archives/trees/one-folder" "$archives/one-folder.arc"
        $write --method lzma "$archives/trees/big-lzma" "$archives/big-lzma.arc"
        $write --method lzma --block-bytes 16384 "$archives/trees/many-blocks" "$archives/many-blocks.arc"
        touch "$archives/.made"
    fi
    rounds="${1:-3}"
    pairs="${2:-8}"
    z() { echo "Z:$(realpath "$1" | tr / '\\')"; }
    run "$bed/job-overhead.exe" --rounds "$rounds" --pairs "$pairs" --out "$(z "$archives")\\out" \
        "$(z "$archives/small-in-folders.arc")" "$(z "$archives/one-folder.arc")" \
        "$(z "$archives/big-lzma.arc")" "$(z "$archives/many-blocks.arc")"
elif [ "$what" = long-life ]; then
    # Each in a process of its own, as the host's figures are its own.
    # A run that reaches its end says "long-life: over"; Wine may report a
    # crashed process with status 0, so that line is what tells.
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    ended() { grep -q '^long-life: over' "$log"; }
    run "$bed/long-life.exe" valid "${1:-10000}" | tee "$log" || true
    ended || echo "long-life valid: the process ended before the run did"
    # The whole mix first; should the heap damage end the process, the mix
    # again without the two kinds that damage it.
    run "$bed/long-life.exe" damaged "${2:-2000}" | tee "$log" || true
    if ! ended; then
        echo "long-life damaged: the process ended before the run did; again without the kinds that damage the heap"
        run "$bed/long-life.exe" damaged "${2:-2000}" --no-heap-damage | tee "$log" || true
        ended || echo "long-life damaged --no-heap-damage: the process ended before the run did"
    fi
else
    run "$bed/long-life.exe" tiny "${1:-40}" || echo "long-life tiny: the process ended with status $?"
fi
