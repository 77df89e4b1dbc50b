#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages, and
# nothing that is already there. Safe to run again.
set -euo pipefail

need_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: missing packages ($*); run as root to install them" >&2
        exit 1
    fi
}

packages=(cmake make g++ clang libclang-rt-14-dev googletest libbenchmark-dev
          binutils-mingw-w64-i686 gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix
          wine wine32:i386 python3 locales liblzma-dev)

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    need_root "i386 architecture for wine32"
    dpkg --add-architecture i386
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
        || missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ]; then
    need_root "${missing[*]}"
    echo "setup: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The Russian locale: tests run Wine in it, where the ANSI code page is 1251
# and the OEM one 866.
if ! locale -a 2>/dev/null | grep -qix 'ru_RU.utf8'; then
    need_root "the ru_RU.UTF-8 locale"
    echo "setup: generating the ru_RU.UTF-8 locale"
    grep -q '^ru_RU.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null || echo 'ru_RU.UTF-8 UTF-8' >> /etc/locale.gen
    locale-gen >/dev/null
fi
