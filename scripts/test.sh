#!/usr/bin/env bash
# Every test: sets up what is missing, then builds and runs
#   native   the logic's unit tests under AddressSanitizer and UBSan
#   tsan     the unit tests again under ThreadSanitizer (the host's thread racing the worker)
#   fuzz     the same tests built by clang, and a short fixed run of the callback fuzzer
#   windows  Plugin.dll, the stand-in unarc.dll and the tools, with every test under Wine,
#            a short stress run among them
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
for preset in native tsan fuzz windows; do
    echo "=== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    # Every test has a time limit of its own; --timeout is only the limit of a
    # test that lacks one (CTest's own default would be 25 minutes).
    ctest --preset "$preset" -j "$jobs" --timeout 600
done
