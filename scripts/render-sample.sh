#!/usr/bin/env bash
# Renders a picture of an OpenFlight database as scenepress converts it, without a display:
# the VRML 1.0 document is shown by view3dscene inside a virtual X server and saved as PNG.
# The camera looks down at the scene's middle from the south-west, 30 degrees above the ground.
#
# Needs (Debian): view3dscene xvfb xauth, installed here through apt-get when missing; and a
# built scenepress (found in $SCENEPRESS, build-pkg/, build/release/, build/ci/ or on PATH)
# unless the input is a .wrl document already.
#
# Usage: scripts/render-sample.sh [-o picture.png] [-s WIDTHxHEIGHT] [-x REGEX] [-z ZOOM] [input.flt | input.wrl]
# Defaults: samples/sample.flt to docs/sample.png, any other input to NAME.png here; 800x600.
# -x REGEX leaves out of the picture every shape whose texture file name matches the extended
# regular expression (a sky box or a sea around a model), and frames what is left. -z ZOOM
# brings the camera closer than the distance at which the scene's bounding sphere fits.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
output=
size=800x600
exclude=
zoom=1
while getopts "o:s:x:z:h" opt; do
    case $opt in
        o) output=$OPTARG ;;
        s) size=$OPTARG ;;
        x) exclude=$OPTARG ;;
        z) zoom=$OPTARG ;;
        *) sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
input=${1:-$root/samples/sample.flt}
if [ -z "$output" ]; then
    if [ $# -eq 0 ]; then output=$root/docs/sample.png; else output=$(basename "${input%.*}").png; fi
fi
[[ $zoom =~ ^[0-9]*\.?[0-9]+$ ]] && [ "$(awk -v z="$zoom" 'BEGIN { print (z > 0) }')" = 1 ] ||
    { echo "render-sample: zoom must be a number above 0, not '$zoom'" >&2; exit 2; }
[[ $size =~ ^[0-9]+x[0-9]+$ ]] || { echo "render-sample: size must be WIDTHxHEIGHT, not '$size'" >&2; exit 2; }
[ -f "$input" ] || { echo "render-sample: no input '$input'" >&2; exit 1; }

# The viewer and the virtual X server, from Debian's packages when they are missing.
missing=()
command -v view3dscene >/dev/null || missing+=(view3dscene)
command -v xvfb-run >/dev/null || missing+=(xvfb)
command -v xauth >/dev/null || missing+=(xauth)
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    if ! { $sudo_cmd apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq \
            --no-install-recommends "${missing[@]}"; } >/dev/null 2>&1; then
        echo "render-sample: could not install ${missing[*]}; install with: apt-get install ${missing[*]}" >&2
        exit 1
    fi
fi

work=$(mktemp -d /tmp/render-sample.XXXXXX)
trap 'rm -rf "$work"' EXIT

case $input in
    *.wrl) cp "$input" "$work/scene.wrl" ;;
    *)
        scenepress=${SCENEPRESS:-}
        if [ -z "$scenepress" ]; then
            for candidate in "$root/build-pkg/tools/scenepress" "$root/build/release/tools/scenepress" \
                             "$root/build/ci/tools/scenepress" "$(command -v scenepress || true)"; do
                if [ -n "$candidate" ] && [ -x "$candidate" ]; then scenepress=$candidate; break; fi
            done
        fi
        if [ -z "$scenepress" ]; then
            echo "render-sample: no scenepress found: build it or set SCENEPRESS" >&2
            exit 1
        fi
        "$scenepress" "$input" "$work/scene.wrl"
        ;;
esac

# Shapes left out: scenepress writes each shape as a Separator inside the document's own, so
# the shapes are the Separators one level down; braces inside quoted names are not counted.
if [ -n "$exclude" ]; then
    EXCLUDE=$exclude awk '
        function braces(line,    plain, opens, closes) {
            plain = line
            gsub(/"([^"\\]|\\.)*"/, "", plain)
            opens = gsub(/\{/, "", plain); closes = gsub(/\}/, "", plain)
            return opens - closes
        }
        depth == 1 && /^  Separator \{/ { shape = $0 "\n"; drop = 0; depth += braces($0); next }
        depth >= 2 {
            shape = shape $0 "\n"
            if ($1 == "filename") {
                name = $0; sub(/^[ \t]*filename[ \t]*"/, "", name); sub(/"[ \t]*$/, "", name)
                gsub(/\\"/, "\"", name)
                if (name ~ ENVIRON["EXCLUDE"]) drop = 1
            }
            depth += braces($0)
            if (depth == 1 && !drop) printf "%s", shape
            next
        }
        { print; depth += braces($0) }' "$work/scene.wrl" >"$work/kept.wrl"
    mv "$work/kept.wrl" "$work/scene.wrl"
fi

# The camera: from the bounding box of every Coordinate3 point (VRML axes, y up), a view
# from the south-west and above whose distance fits the box's sphere into the picture.
# A VRML 1.0 camera takes one axis-angle rotation: yaw about y composed with a downward
# pitch about x, turned from a quaternion into axis and angle.
camera=$(awk -v size="$size" -v zoom="$zoom" '
    /Coordinate3[ \t]*\{/ { coords = 1; next }
    coords && /\]/ { coords = 0; next }
    coords {
        gsub(/,/, " ")
        for (i = 1; i + 2 <= NF; i += 3) {
            x = $i + 0; y = $(i + 1) + 0; z = $(i + 2) + 0
            if (!n++) { x0 = x1 = x; y0 = y1 = y; z0 = z1 = z }
            if (x < x0) x0 = x; if (x > x1) x1 = x
            if (y < y0) y0 = y; if (y > y1) y1 = y
            if (z < z0) z0 = z; if (z > z1) z1 = z
        }
    }
    END {
        if (!n) { print "none"; exit }
        pi = atan2(0, -1)
        cx = (x0 + x1) / 2; cy = (y0 + y1) / 2; cz = (z0 + z1) / 2
        r = sqrt((x1 - x0) ^ 2 + (y1 - y0) ^ 2 + (z1 - z0) ^ 2) / 2
        if (r == 0) r = 1
        split(size, wh, "x"); aspect = wh[1] / wh[2]
        fov = pi / 4                        # vertical height angle
        half = fov / 2
        if (aspect < 1) half = atan2(sin(half) * aspect, cos(half))
        dist = r / sin(half) / zoom
        yaw = -pi / 4; pitch = -pi / 6     # turned to the south-west, looking down
        cyw = cos(yaw / 2); syw = sin(yaw / 2); cp = cos(pitch / 2); sp = sin(pitch / 2)
        qw = cyw * cp; qx = cyw * sp; qy = syw * cp; qz = -syw * sp
        len = sqrt(qx * qx + qy * qy + qz * qz)
        angle = 2 * atan2(len, qw)
        # Viewing direction: the rotation applied to -z.
        dx = -cos(pitch) * sin(yaw); dy = sin(pitch); dz = -cos(pitch) * cos(yaw)
        printf "PerspectiveCamera {\n  position %g %g %g\n  orientation %g %g %g %g\n  heightAngle %g\n  focalDistance %g\n}\n",
            cx - dx * dist, cy - dy * dist, cz - dz * dist, qx / len, qy / len, qz / len, angle, fov, dist
    }' "$work/scene.wrl")
if [ "$camera" = none ]; then
    echo "render-sample: the document holds no coordinates to show" >&2
    exit 1
fi

# The converted document goes inside a Separator behind the camera; its own first line
# becomes a comment there.
{
    echo "#VRML V1.0 ascii"
    echo "Separator {"
    echo "$camera"
    cat "$work/scene.wrl"
    echo "}"
} >"$work/view.wrl"

mkdir -p "$(dirname "$output")"
rm -f "$output"
timeout 120 xvfb-run -a -s "-screen 0 ${size}x24" \
    view3dscene "$work/view.wrl" --geometry "$size" --anti-alias 4 --screenshot 0 "$output" \
    >"$work/view3dscene.log" 2>&1 || true
if [ ! -s "$output" ] || [ "$(head -c 4 "$output" | od -An -tx1 | tr -d ' \n')" != 89504e47 ]; then
    echo "render-sample: view3dscene made no picture:" >&2
    cat "$work/view3dscene.log" >&2
    exit 1
fi
echo "render-sample: wrote $output"
