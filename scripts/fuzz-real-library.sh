#!/bin/bash
# Fuzzes the shipped Plugin.dll with a real FreeArc unarc.dll under Wine: N
# archives, each a seed of tests/fuzz_real/corpus changed with knowledge of
# the format, run job after job in one long-lived host process
# (fuzz-real-host). When the host dies (a crash the plug-in did not
# contain, its thread stuck, or a job that never ended and holds the
# plug-in's worker), the job is counted, its archive kept, and a new host
# goes on with the next job. At the end, the summary: host crashes, hangs,
# writes outside the destination, malformed statements, outcome counts, and
# the threads and memory the hosts printed every 100 jobs.
#
#   scripts/fuzz-real-library.sh N [seed]
#
# seed: the run's seed (default: from the clock; printed). A job is made
# again from the seed and its number alone:
#   build/windows/wine-run.sh build/windows/real-testbed/fuzz-real-host.exe \
#       --corpus Z:$PWD/tests/fuzz_real/corpus --run Z:/tmp/again --seed S --first J --count 1
# and a kept archive is run again with --replay (see the summary's end).
#
# Environment: UNARC_DLL, the real library (default: ../shared/real-unarc/
# unarc.dll beside the repository's folder); FUZZ_PLUGIN, the Plugin.dll to
# fuzz (default: this build's); FUZZ_RUN, the run's folder (default
# build/windows/fuzz-runs/seed-<seed>, emptied first); FUZZ_PER_HOST, the
# most jobs one host runs (default 1000: the library kept some memory for
# good on every job, more on damaged archives, and a 32-bit process has
# 4 GiB at most). The run copies the host, Plugin.dll and unarc.dll into a
# testbed of its own, so a build meanwhile changes nothing under it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ] || [ $# -gt 2 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
    echo "usage: scripts/fuzz-real-library.sh N [seed]" >&2
    exit 2
fi
total=$1
seed=${2:-$(date +%s)}
unarc=$(realpath "${UNARC_DLL:-$root/../shared/real-unarc/unarc.dll}")
per_host=${FUZZ_PER_HOST:-1000}
build=$root/build/windows
run=$(realpath -m "${FUZZ_RUN:-$build/fuzz-runs/seed-$seed}")
if [ ! -f "$unarc" ]; then
    echo "fuzz-real-library: no unarc.dll at $unarc (set UNARC_DLL)" >&2
    exit 2
fi

# Builds what is missing: the windows build with the real library given,
# and the host with Plugin.dll beside it.
command -v wine >/dev/null || bash "$root/scripts/setup.sh"
if ! grep -qx "PLUGIN_REAL_UNARC:FILEPATH=$unarc" "$build/CMakeCache.txt" 2>/dev/null; then
    (cd "$root" && cmake --preset windows -DPLUGIN_REAL_UNARC="$unarc" >/dev/null)
fi
(cd "$root" && cmake --build --preset windows -j2 --target fuzz-real-host >/dev/null)
plugin=$(realpath "${FUZZ_PLUGIN:-$build/real-testbed/Plugin.dll}")

rm -rf "$run"
mkdir -p "$run/testbed"
cp "$build/real-testbed/fuzz-real-host.exe" "$plugin" "$run/testbed/"
cp "$unarc" "$run/testbed/unarc.dll"
host="$run/testbed/fuzz-real-host.exe"
echo "fuzz-real-library: $total jobs, seed $seed, $plugin with $unarc, run folder $run"

# One line of jobs.tsv for a job that took its host down (fuzz_summary.h).
record_death() {
    local job=$1 class=$2 what=$3 text=$4
    printf '%s\t%s\t%s\t-1\t0\t0\t0\t%s\t%s\n' "$job" "$(sed -n 2p "$run/last-job.txt")" "$class" "$text" "$what" \
        >>"$run/jobs.tsv"
}

next=0
hosts=0
started=$(date +%s)
while [ "$next" -lt "$total" ]; do
    count=$((total - next < per_host ? total - next : per_host))
    hosts=$((hosts + 1))
    out="$run/host-$hosts.out"
    rm -f "$run/last-job.txt"
    set +e
    "$build/wine-run.sh" "$host" --corpus "Z:$root/tests/fuzz_real/corpus" --run "Z:$run" --seed "$seed" \
        --first "$next" --count "$count" 2>"$run/host-$hosts.err" | tee "$out"
    status=${PIPESTATUS[0]}
    set -e
    state=$(head -n 1 "$run/last-job.txt" 2>/dev/null || echo "none")
    rm -rf "$run/trash"  # the job folders the host moved out of its way
    if [ "$state" = finished ]; then
        next=$((next + count))
        continue
    fi
    # The host died. Its last job is in last-job.txt: "job N" while under
    # way, "ended N" once recorded (a hang, or a death between jobs). What
    # its last job left in the work folder goes (a tree thousands of folders
    # deep, say: every later job would read it, slowly, through Wine).
    job=${state#* }
    if [ "$status" = 41 ]; then
        rm -rf "$run/work"/j*
        next=$((job + 1))  # a hang: recorded and kept by the host
        continue
    fi
    class=crash
    [ "$status" = 42 ] && class=stuck
    text=$(grep -m1 -E '^(CRASH|STUCK) ' "$out" || grep -m1 -E 'Unhandled|err:' "$run/host-$hosts.err" || true)
    text="${text:-the host ended with exit code $status}"
    what=$(sed -n 3p "$run/last-job.txt")
    case "$state" in
        "job "*)
            cp "$run/work/archive.arc" "$run/findings/$class-$seed-$job.arc"
            printf 'job %s of seed %s from %s\nmutations: %s\n%s\n' "$job" "$seed" "$(sed -n 2p "$run/last-job.txt")" \
                "$what" "$text" >"$run/findings/$class-$seed-$job.txt"
            record_death "$job" "$class" "$what" "$text"
            echo "job $job: the host died ($class): $text; archive kept: findings/$class-$seed-$job.arc"
            ;;
        "ended "*)
            record_death "$job" "$class" "after the job had ended (its line is above)" "$text"
            echo "after job $job: the host died ($class): $text"
            ;;
        *)
            echo "fuzz-real-library: the host died before its first job (exit code $status); see $run/host-$hosts.err" >&2
            exit 1
            ;;
    esac
    rm -rf "$run/work"/j*
    next=$((job + 1))
done

"$build/wine-run.sh" "$host" --run "Z:$run" --summary || true
echo "hosts started: $hosts; wall time $(($(date +%s) - started)) s"
echo "replay a kept archive: $build/wine-run.sh $host --run Z:/tmp/replay --replay Z:$run/findings/<file>.arc --count 3 --standalone"
