#!/usr/bin/env bash
# Installs the Khronos glTF validator (npm package gltf-validator) into build/gltf-validator,
# where the tests and scripts/gltf-validate.js look for it, unless it is there already.
# Needs node and npm (Debian: nodejs, npm; setup.sh --tests installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
version=2.0.0-dev.3.10
dir=build/gltf-validator
if [ -f "$dir/node_modules/gltf-validator/package.json" ] &&
   grep -q "\"version\": \"$version\"" "$dir/node_modules/gltf-validator/package.json"; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "gltf-validator-install.sh: npm not found (Debian packages nodejs and npm)" >&2
  exit 1
fi
mkdir -p "$dir"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! npm install --prefix "$dir" --no-audit --no-fund --no-save "gltf-validator@$version" >"$log" 2>&1; then
  cat "$log" >&2
  echo "gltf-validator-install.sh: npm install failed" >&2
  exit 1
fi
