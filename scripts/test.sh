#!/usr/bin/env bash
# Every test: sets up what is missing, then builds and runs
#   native   the logic's unit tests under AddressSanitizer and UBSan
#   tsan     the unit tests again under ThreadSanitizer (the host's thread racing the worker)
#   fuzz     the same tests built by clang, and a short fixed run of the callback fuzzer
#   windows  Plugin.dll, the stand-in unarc.dll and the tools, with every test under Wine,
#            a short stress run among them; and, when a real unarc.dll is given,
#            the real-library layer (scripts/test-real-library.sh runs it alone)
set -euo pipefail

# The real library: UNARC_DLL=path, or else the one CI keeps beside the
# repository; UNARC_DLL= (empty) leaves the layer out.
real_unarc=""
if [ -n "${UNARC_DLL:-}" ]; then
    [ -f "$UNARC_DLL" ] || { echo "test: UNARC_DLL=$UNARC_DLL: no such file" >&2; exit 2; }
    real_unarc="$(realpath "$UNARC_DLL")"
fi
cd "$(dirname "$0")/.."
if [ -z "${UNARC_DLL+set}" ] && [ -f ../shared/real-unarc/unarc.dll ]; then
    real_unarc="$(realpath ../shared/real-unarc/unarc.dll)"
fi
[ -n "$real_unarc" ] || echo "real-library layer skipped: no real unarc.dll given (UNARC_DLL=/path/to/unarc.dll)"
bash scripts/setup.sh

jobs=$(nproc)
for preset in native tsan fuzz windows; do
    echo "=== $preset"
    if [ "$preset" = windows ]; then
        cmake --preset "$preset" -DPLUGIN_REAL_UNARC="$real_unarc" >/dev/null
    else
        cmake --preset "$preset" >/dev/null
    fi
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
