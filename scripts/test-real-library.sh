#!/usr/bin/env bash
# The real-library layer alone: the built Plugin.dll with a real FreeArc
# unarc.dll (yours, the one you ship), in a real host process under Wine,
# over real archives it writes: typical trees (LZMA and stored), Cyrillic
# names, escaping entries, damaged and cut archives, Exit during a job, a
# missing archive, hundreds of jobs in one process. About ten minutes.
#
#   bash scripts/test-real-library.sh /path/to/unarc.dll
#   UNARC_DLL=/path/to/unarc.dll bash scripts/test-real-library.sh
set -euo pipefail
dll="${1:-${UNARC_DLL:-}}"
if [ -z "$dll" ] || [ ! -f "$dll" ]; then
    echo "usage: scripts/test-real-library.sh /path/to/unarc.dll (or UNARC_DLL=path)" >&2
    exit 2
fi
dll="$(realpath "$dll")"
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake --preset windows -DPLUGIN_REAL_UNARC="$dll" >/dev/null
cmake --build --preset windows --target real_library_tests fuzz-real-host -j "$(nproc)"
ctest --preset windows -L real_library
