#!/usr/bin/env bash
# The main job on a fresh Debian machine: installs what is missing, builds the
# Linux program and plans the shipped example profile with `build-config`,
# printing the core configuration (pretty-printed when jq is there).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake --preset native >/dev/null
cmake --build --preset native --target vesk-service
input="${1:-examples/profile.json}"
echo "== vesk-service version"
build/native/src/vesk-service version
echo "== vesk-service build-config < $input"
if command -v jq >/dev/null; then
  build/native/src/vesk-service build-config <"$input" | jq .
else
  build/native/src/vesk-service build-config <"$input"
fi
