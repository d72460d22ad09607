#!/bin/sh
# Makes the small JPEG fixtures of tests/data/jpeg with real tools. The results are committed,
# so the tests need none of these tools; run this only to change the fixtures.
#
# Needs: ImageMagick (convert), libjpeg-turbo-progs (cjpeg, jpegtran), exiftool, python3.
#
#   baseline.jpg        288 x 256 baseline JFIF (ImageMagick)
#   progressive.jpg     288 x 256 progressive JFIF (cjpeg -progressive)
#   restart.jpg         288 x 256 baseline with a restart marker after every MCU row (jpegtran)
#   exif_thumb.jpg      320 x 272 Exif file (no JFIF segment) with DateTime 2024:05:17 10:42:30
#                       and a JPEG thumbnail inside its APP1 segment (exiftool)
#   mpo.jpg             multi-picture file: a 288 x 256 primary with an APP2 "MPF" index after
#                       its JFIF segment, and a 256 x 256 second image right after it (assembled
#                       below from two JPEGs)
#   tall.jpg            200 x 3000 baseline JFIF (ImageMagick)
#   rgb.jpg             288 x 256 RGB file (components R, G, B; Adobe segment, transform 0;
#                       cjpeg -rgb)
#   rgb_progressive.jpg the same, progressive
#   rgb_blue_half.jpg   the same, baseline, the blue component subsampled 2x2
#   rgb_bare.jpg        rgb_blue_half.jpg without its Adobe segment (exiftool): no application
#                       segment at all, the quantization tables right after the start marker
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/jpeg"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

convert -seed 7 -size 288x256 plasma: -blur 0x3 "$tmp/src.ppm"
convert "$tmp/src.ppm" -quality 70 -strip "$out/baseline.jpg"
cjpeg -quality 70 -progressive "$tmp/src.ppm" > "$out/progressive.jpg"
jpegtran -restart 1 -copy none "$out/baseline.jpg" > "$out/restart.jpg"

convert -seed 11 -size 320x272 plasma: -blur 0x3 -quality 70 -strip "$tmp/exif.jpg"
convert "$tmp/exif.jpg" -resize 64x54 -quality 60 -strip "$tmp/thumb.jpg"
exiftool -q -overwrite_original -JFIF:all= "-ThumbnailImage<=$tmp/thumb.jpg" \
  -IFD0:ModifyDate="2024:05:17 10:42:30" -IFD0:Make=Lumenvault -IFD0:Model=Fixture \
  "$tmp/exif.jpg"
cp "$tmp/exif.jpg" "$out/exif_thumb.jpg"

convert -seed 13 -size 256x256 plasma: -blur 0x3 -quality 70 -strip "$tmp/second.jpg"
python3 - "$out/baseline.jpg" "$tmp/second.jpg" "$out/mpo.jpg" <<'EOF'
# Inserts an APP2 "MPF" index after the primary's JFIF segment (where cameras put it, after
# their first APP segment) and appends the second image. Offsets of the index are relative to
# the byte right after "MPF\0"; the primary's entry has offset 0.
import struct, sys
primary = open(sys.argv[1], 'rb').read()
second = open(sys.argv[2], 'rb').read()
assert primary[:4] == b'\xff\xd8\xff\xe0'
head = 4 + struct.unpack('>H', primary[4:6])[0]  # SOI + APP0
count = 3
ifd_len = 2 + count * 12 + 4
entries_off = 8 + ifd_len
body_len = 4 + entries_off + 2 * 16      # "MPF\0" + TIFF header + IFD + two entries
seg = 2 + 2 + body_len                   # marker + length + body
size1 = len(primary) + seg
base = head + 4 + 4                      # SOI, APP0, marker, length, "MPF\0"
second_off = size1 - base
ifd = struct.pack('<H', count)
ifd += struct.pack('<HHII', 0xB000, 7, 4, 0x30303130)
ifd += struct.pack('<HHII', 0xB001, 4, 1, 2)
ifd += struct.pack('<HHII', 0xB002, 7, 32, entries_off)
ifd += struct.pack('<I', 0)
mp = struct.pack('<IIIHH', 0x20030000, size1, 0, 0, 0)
mp += struct.pack('<IIIHH', 0x00020002, len(second), second_off, 0, 0)
body = b'MPF\x00' + b'II*\x00' + struct.pack('<I', 8) + ifd + mp
assert len(body) == body_len
app2 = b'\xff\xe2' + struct.pack('>H', len(body) + 2) + body
data = primary[:head] + app2 + primary[head:] + second
open(sys.argv[3], 'wb').write(data)
EOF

convert -seed 17 -size 200x3000 plasma: -blur 0x3 -quality 50 -strip "$out/tall.jpg"
cjpeg -rgb -quality 70 "$tmp/src.ppm" > "$out/rgb.jpg"
cjpeg -rgb -progressive -quality 70 "$tmp/src.ppm" > "$out/rgb_progressive.jpg"
cjpeg -rgb -sample 1x1,1x1,2x2 -quality 70 "$tmp/src.ppm" > "$out/rgb_blue_half.jpg"
cp "$out/rgb_blue_half.jpg" "$tmp/bare.jpg"
exiftool -q -overwrite_original -Adobe:all= "$tmp/bare.jpg"
cp "$tmp/bare.jpg" "$out/rgb_bare.jpg"

ls -l "$out"
