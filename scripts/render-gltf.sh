#!/usr/bin/env bash
# Renders a picture of an OpenFlight database as scenepress converts it to glTF, without a
# display: the .glb document is shown by f3d (a VTK-based glTF viewer) inside a virtual X
# server and saved as PNG, seen from azimuth and elevation angles about the scene's middle.
#
# Needs (Debian): f3d xvfb xauth, installed here through apt-get when missing; node for -x;
# and a built scenepress (found in $SCENEPRESS, build/release/, build/ci/ or on PATH) unless
# the input is a .glb document already.
#
# Usage: scripts/render-gltf.sh [-o picture.png] [-s WIDTHxHEIGHT] [-a AZIMUTH] [-e ELEVATION]
#                               [-v VIEWANGLE] [-x REGEX] [-l] input.flt|input.glb
# Defaults: NAME-gltf.png here, 800x600, azimuth 30, elevation 25, view angle 30 degrees
# (smaller brings the scene closer). -x REGEX leaves out the
# meshes of the nodes whose name matches (and of everything below them), so that the camera
# frames what is left; -l converts with --lod=all.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
output=
size=800x600
azimuth=30
elevation=25
angle=30
exclude=
lods=()
while getopts "o:s:a:e:v:x:lh" opt; do
    case $opt in
        o) output=$OPTARG ;;
        s) size=$OPTARG ;;
        a) azimuth=$OPTARG ;;
        e) elevation=$OPTARG ;;
        v) angle=$OPTARG ;;
        x) exclude=$OPTARG ;;
        l) lods=(--lod=all) ;;
        *) sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || { sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 2; }
input=$1
[ -f "$input" ] || { echo "render-gltf: no input '$input'" >&2; exit 1; }
[[ $size =~ ^[0-9]+x[0-9]+$ ]] || { echo "render-gltf: size must be WIDTHxHEIGHT, not '$size'" >&2; exit 2; }
output=${output:-$(basename "${input%.*}")-gltf.png}

missing=()
for p in f3d xvfb xauth; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    echo "render-gltf: installing ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
glb=$input
if [[ $input != *.glb ]]; then
    scenepress=${SCENEPRESS:-}
    for candidate in "$root/build/release/tools/scenepress" "$root/build/ci/tools/scenepress" "$(command -v scenepress || true)"; do
        [ -z "$scenepress" ] && [ -x "$candidate" ] && scenepress=$candidate
    done
    [ -n "$scenepress" ] || { echo "render-gltf: no scenepress built" >&2; exit 1; }
    glb=$work/scene.glb
    "$scenepress" "${lods[@]}" "$input" "$glb"
fi
if [ -n "$exclude" ]; then
    node "$root/scripts/gltf-prune.js" "$exclude" "$glb" "$work/pruned.glb"
    glb=$work/pruned.glb
fi
xvfb-run -a -s "-screen 0 ${size}x24" f3d --quiet --output="$output" --resolution="${size/x/,}" \
    --camera-azimuth-angle="$azimuth" --camera-elevation-angle="$elevation" --camera-view-angle="$angle" "$glb"
echo "$output"
