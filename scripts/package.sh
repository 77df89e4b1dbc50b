#!/usr/bin/env bash
# Makes the release package Plugin-<version>-win32.zip: the stripped
# Plugin.dll, plugin_api.h, the guide for host authors, LICENSE and
# CHANGELOG.md. Never unarc.dll: that comes from FreeArc, under its own terms.
#
#   bash scripts/package.sh
#       configures a release build of its own in build/package (32-bit
#       Windows, no tests), builds Plugin.dll there and packages it
#   bash scripts/package.sh --from-build DIR
#       packages the Plugin.dll already built in DIR (the plugin-package
#       target of a windows build calls it so)
#
# The zip lands in the build folder. The same sources give the same bytes in
# any folder: fixed entry order, times and permissions; the DLL has no time
# stamp or build path. It prints the SHA-256 of the DLL and of the zip.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

build=""
case "${1:-}" in
    "") build="$source_dir/build/package"
        echo "package: configuring a release build in $build"
        cmake -S "$source_dir" -B "$build" --toolchain "$source_dir/cmake/toolchain-mingw-i686.cmake" \
            -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
        echo "package: building Plugin.dll"
        cmake --build "$build" -j2 --target Plugin >/dev/null ;;
    --from-build) build=$(cd "${2:?--from-build needs a build folder}" && pwd) ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package: unknown argument $1 (--help)" >&2; exit 2 ;;
esac

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package: no project version in $build/CMakeCache.txt" >&2; exit 1; }
[ -f "$build/Plugin.dll" ] || { echo "package: $build/Plugin.dll is not built" >&2; exit 1; }
strip=$(command -v i686-w64-mingw32-strip) || { echo "package: i686-w64-mingw32-strip is missing" >&2; exit 1; }

name="Plugin-$version-win32"
stage="$build/package-stage/$name"
rm -rf "$build/package-stage"
mkdir -p "$stage"
# strip stamps the PE header with the time unless told the time to use.
SOURCE_DATE_EPOCH=0 "$strip" --strip-all -o "$stage/Plugin.dll" "$build/Plugin.dll"
cp "$source_dir/host_interface/plugin_api.h" "$stage/plugin_api.h"
cp "$source_dir/docs/guide.md" "$stage/guide.md"
cp "$source_dir/LICENSE" "$stage/LICENSE"
cp "$source_dir/CHANGELOG.md" "$stage/CHANGELOG.md"

zip="$build/$name.zip"
python3 - "$build/package-stage" "$name" "$zip" <<'EOF'
import sys, zipfile
root, name, out = sys.argv[1:]
# The order, the time (the zip format's earliest) and the permissions are
# fixed: only the files' bytes decide the zip's bytes.
files = ["Plugin.dll", "plugin_api.h", "guide.md", "LICENSE", "CHANGELOG.md"]
with zipfile.ZipFile(out, "w") as archive:
    for file in files:
        entry = zipfile.ZipInfo(f"{name}/{file}", date_time=(1980, 1, 1, 0, 0, 0))
        entry.compress_type = zipfile.ZIP_DEFLATED
        entry.external_attr = 0o644 << 16
        entry.create_system = 3
        with open(f"{root}/{name}/{file}", "rb") as source:
            archive.writestr(entry, source.read(), compresslevel=9)
EOF

echo "package: $zip"
(cd "$stage" && sha256sum Plugin.dll | sed 's/^/package: SHA-256 /')
(cd "$build" && sha256sum "$name.zip" | sed 's/^/package: SHA-256 /')
