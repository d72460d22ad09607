#!/bin/sh
# Makes the small still-picture fixtures of tests/data/still with real tools. The results are
# committed, so the tests need none of these tools; run this only to change the fixtures.
#
# Needs: ImageMagick (convert), libtiff-tools (tiffcp, tiffset), exiftool, gifsicle.
#
#   none_ii.tif     288 x 256 grey, uncompressed strips, little-endian (ImageMagick)
#   lzw_mm.tif      288 x 256 RGB, LZW strips, big-endian (ImageMagick)
#   jpeg_ii.tif     288 x 256 RGB, JPEG-compressed strips (ImageMagick)
#   tiled.tif       288 x 272 RGB, 256 x 256 tiles, deflate (tiffcp -t)
#   exif.tif        none_ii.tif with Make, Model, DateTime and an Exif IFD (exiftool)
#   tagged_mm.tif   lzw_mm.tif with Software and Artist set by tiffset
#   small.tif       100 x 100 (below the default minimum dimension)
#   plain.png       288 x 256 RGB PNG
#   interlaced.png  288 x 256 Adam7 PNG with a text chunk
#   small.png       32 x 32 PNG (below the PNG minimum)
#   plain.gif       288 x 256 GIF with a global colour table
#   anim.gif        288 x 256 animated GIF, 3 frames with local tables (gifsicle)
#   rle.psd         128 x 96 RGB Photoshop file, RLE image data (ImageMagick's default)
#   raw.psd         the same, uncompressed
#   bitmap.psd      128 x 96 1-bit bitmap Photoshop file, uncompressed
#   big.psb         128 x 96 large-document (PSB) file
#   multi.ico       icon with 16, 32 and 48 pixel images
#   plain.dpx       64 x 48 DPX
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/still"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

convert -size 288x256 gradient:navy-orange \( -size 288x256 radial-gradient:white-black \) -compose multiply -composite -depth 8 "$tmp/src.ppm"
convert "$tmp/src.ppm" -resize 128x96! "$tmp/small.ppm"
convert -size 288x272 gradient:teal-yellow "$tmp/src2.ppm"

convert "$tmp/src.ppm" -colorspace gray -depth 8 -endian LSB -compress none -strip "$out/none_ii.tif"
convert "$tmp/src.ppm" -depth 8 -endian MSB -compress lzw -strip "$out/lzw_mm.tif"
convert "$tmp/src.ppm" -depth 8 -endian LSB -compress jpeg -quality 60 -strip "$out/jpeg_ii.tif"
convert "$tmp/src2.ppm" -depth 8 -compress none -strip "$tmp/t.tif"
tiffcp -t -w 256 -l 256 -c zip "$tmp/t.tif" "$out/tiled.tif"
cp "$out/none_ii.tif" "$out/exif.tif"
exiftool -q -overwrite_original -IFD0:Make=Lumenvault -IFD0:Model=Fixture \
  -IFD0:ModifyDate="2024:05:17 10:42:30" -ExifIFD:DateTimeOriginal="2024:05:17 10:42:30" \
  -ExifIFD:UserComment="a comment long enough to be stored out of line" "$out/exif.tif"
cp "$out/lzw_mm.tif" "$out/tagged_mm.tif"
tiffset -s 305 "Lumenvault fixture" "$out/tagged_mm.tif"
tiffset -s 315 "Someone" "$out/tagged_mm.tif"
convert -seed 8 -size 100x100 plasma: -depth 8 -compress none -strip "$out/small.tif"

convert "$tmp/src.ppm" -strip "$out/plain.png"
convert "$tmp/src.ppm" -interlace PNG -set comment "Lumenvault fixture" "$out/interlaced.png"
convert -seed 9 -size 32x32 plasma: -strip "$out/small.png"

convert "$tmp/src.ppm" -colors 64 "$out/plain.gif"
for i in 1 2 3; do convert -size 288x256 gradient:red-blue -rotate $((i * 30)) -gravity center -extent 288x256 -colors 32 "$tmp/f$i.gif"; done
gifsicle --loopcount=0 --delay 10 --no-warnings "$tmp/f1.gif" "$tmp/f2.gif" "$tmp/f3.gif" > "$out/anim.gif"

convert "$tmp/small.ppm" -depth 8 -compress RLE "$out/rle.psd"
convert "$tmp/small.ppm" -depth 8 -compress none "$out/raw.psd"
convert "$tmp/small.ppm" -colorspace gray -threshold 50% -type bilevel -depth 1 -compress none "$out/bitmap.psd"
convert "$tmp/small.ppm" -depth 8 -compress RLE "PSB:$out/big.psb"

convert -seed 10 -size 64x64 plasma: -define icon:auto-resize=16,32,48 "$out/multi.ico"
convert -seed 12 -size 64x48 plasma: -depth 10 "$out/plain.dpx"
