#!/bin/sh
# Makes the pictures that the reassembly tests cut into pieces, with real tools. The results
# are committed, so the tests need none of these tools; run this only to change them.
#
# Needs: ImageMagick (convert), exiftool.
#
#   plasma.jpg              480 x 360 baseline JFIF with an Exif DateTime (ImageMagick, exiftool)
#   plasma_progressive.jpg  480 x 360 progressive JFIF (ImageMagick)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/jpeg/pieces"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

# Photo-like content: soft colour fields with fine grain.
convert -seed 5 -size 480x360 plasma: -blur 0x1 +noise Gaussian -attenuate 0.3 "$tmp/src.ppm"
convert "$tmp/src.ppm" -quality 85 "$out/plasma.jpg"
exiftool -q -overwrite_original "-ModifyDate=2025:06:01 12:00:00" "$out/plasma.jpg"
convert "$tmp/src.ppm" -quality 85 -interlace JPEG "$out/plasma_progressive.jpg"
