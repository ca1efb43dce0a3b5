#!/usr/bin/env bash
# Installs the Debian packages that the given purposes need, only those missing.
# Usage: scripts/install-deps.sh [viewer] [tests] [bench]
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libpng-dev zlib1g-dev)
for purpose in "$@"; do
    case "$purpose" in
    viewer) packages+=(qt6-base-dev libgl-dev) ;;
    tests) packages+=(qt6-base-dev libgl-dev libgtest-dev clang libclang-rt-14-dev valgrind acl) ;;
    bench)
        packages+=(qt6-base-dev libgl-dev libbenchmark-dev libspng-dev libstb-dev
                   xvfb openbox xdotool python3 libdeflate-dev)
        # ISA-L's inflater, beside the codec's in the inflate-alone rows where Debian has it.
        case "$(dpkg --print-architecture)" in
        amd64 | arm64) packages+=(libisal-dev) ;;
        esac
        ;;
    *) echo "unknown purpose: $purpose" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
