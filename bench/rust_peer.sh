#!/usr/bin/env bash
# The Rust png crate (through the npm package @napi-rs/image) on bench_decode's large inputs,
# outside the test suite: writes the inputs, installs the package into a temporary folder and
# times each decode. Run bench_decode right before or after for the codec's figures.
#
#   bench/rust_peer.sh [BUILD_DIR]   (default: build-bench, as bench/run.sh builds it)
# Needs Node.js and npm with access to the npm registry.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$(dirname "$here")/build-bench}"
[ -x "$build/bench/write_inputs" ] || { echo "no $build/bench/write_inputs: run bench/run.sh first" >&2; exit 2; }
command -v npm >/dev/null || { echo "npm is not installed" >&2; exit 2; }

dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
"$build/bench/write_inputs" "$dir"
(cd "$dir" && npm init -y >/dev/null && npm install --silent @napi-rs/image >/dev/null)
cp "$here/rust_peer.mjs" "$dir/"
(cd "$dir" && node rust_peer.mjs ./*.png)
