#!/usr/bin/env bash
# Installs what building modeldb needs on Debian 12 (or a derivative), only the packages that
# are missing, quietly. With --tests also what the test suite needs.
#   ./setup.sh            compiler, CMake, the xxHash header, pkg-config, file(1) (which
#                         cpack -G DEB needs to make the Debian packages), GLU (the glTF
#                         output's polygon tessellator) and libpng (its texture images)
#   ./setup.sh --tests    and GoogleTest, Coin (the VRML reading tests), GNU parallel and rsync
#                         (the batch conversion tests), tinygltf (the glTF read-back tests),
#                         Node.js with npm and, through npm, the Khronos glTF validator
#                         (scripts/gltf-validator-install.sh, into build/gltf-validator)
set -euo pipefail

packages=(build-essential cmake libxxhash-dev pkgconf file libglu1-mesa-dev libpng-dev)
case "${1:-}" in
  "") ;;
  --tests)
    packages+=(libgtest-dev libgmock-dev libcoin-dev parallel rsync libtinygltf-dev)
    # A Node.js from elsewhere (with its own npm) serves as well as Debian's.
    command -v npm >/dev/null || packages+=(nodejs npm)
    ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
validator() {
  if [ "${1:-}" = --tests ]; then "$(dirname "$0")/scripts/gltf-validator-install.sh"; fi
}
if [ ${#missing[@]} -eq 0 ]; then
  validator "${1:-}"
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup.sh: run as root, or install sudo, to install: ${missing[*]}" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { "${sudo_cmd[@]}" apt-get update -qq &&
       "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "setup.sh: apt-get failed" >&2
  exit 1
fi
validator "${1:-}"
