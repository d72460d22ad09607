#!/bin/sh
# Makes the test set of tests/data/testset: pictures, movies and recordings written by real
# encoders, in every coding they offer, the small ones that the module defaults leave out
# among them. The CLI test plants each once into a card image between random data and
# zeros, and expects every one back byte-exact with --all-sizes, and all but the counted
# small ones without it. The results are committed; run this only to change the set.
#
# Needs: libjpeg-turbo-progs (cjpeg), ImageMagick (convert), exiftool, ffmpeg, sox.
#
# Left out by the defaults (named small_*): a 1x1 and a 161x1 JPEG, a camera's 160x120
# thumbnail JPEG (.THM), a 32x32 PNG, a 60x105 GIF (pictures) and a 3 s MP3 (a recording).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/testset"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rm -rf "$out"
mkdir -p "$out"
ff="ffmpeg -hide_banner -loglevel error -y -bitexact"

# JPEG, one file per coding of libjpeg-turbo's cjpeg.
convert -seed 3 -size 288x256 plasma: -blur 0x2 "$tmp/src.ppm"
cjpeg -quality 60 "$tmp/src.ppm" > "$out/cjpeg_420.jpg"
cjpeg -quality 60 -sample 1x1 "$tmp/src.ppm" > "$out/cjpeg_444.jpg"
cjpeg -quality 60 -sample 2x1 "$tmp/src.ppm" > "$out/cjpeg_422.jpg"
cjpeg -quality 60 -sample 1x2 "$tmp/src.ppm" > "$out/cjpeg_440.jpg"
cjpeg -quality 60 -grayscale "$tmp/src.ppm" > "$out/cjpeg_grey.jpg"
cjpeg -quality 60 -progressive "$tmp/src.ppm" > "$out/cjpeg_progressive.jpg"
cjpeg -quality 60 -optimize -restart 2 "$tmp/src.ppm" > "$out/cjpeg_restart.jpg"
cjpeg -quality 60 -arithmetic "$tmp/src.ppm" > "$out/cjpeg_arithmetic.jpg"
cjpeg -quality 60 -rgb "$tmp/src.ppm" > "$out/cjpeg_rgb.jpg"
cjpeg -quality 60 -rgb -sample 1x1,1x1,2x2 "$tmp/src.ppm" > "$out/cjpeg_rgb_blue_half.jpg"
cjpeg -quality 60 -rgb -progressive "$tmp/src.ppm" > "$out/cjpeg_rgb_progressive.jpg"
# ImageMagick: CMYK, and a JPEG to which exiftool gives a camera's Exif data.
convert "$tmp/src.ppm" -colorspace CMYK -quality 60 "$out/magick_cmyk.jpg"
convert "$tmp/src.ppm" -quality 60 "$out/exif_camera.jpg"
exiftool -q -overwrite_original -JFIF:all= -IFD0:Make=Lumenvault -IFD0:Model=Testset \
  -DateTimeOriginal="2025:06:01 09:30:00" -ModifyDate="2025:06:01 09:30:00" "$out/exif_camera.jpg"
# Other pictures (smooth, so that the lossless files stay small).
convert -size 256x256 gradient:'#204080-#e0c040' "$tmp/smooth.ppm"
convert "$tmp/smooth.ppm" -resize 96x72! -strip "$out/magick.png"
convert "$tmp/smooth.ppm" -resize 300x300! -colors 32 -strip "$out/magick.gif"
convert "$tmp/smooth.ppm" -compress lzw -strip "$out/magick.tif"
# Small pictures.
convert -size 1x1 xc:'#3080c0' "$tmp/one.ppm"
cjpeg -quality 80 "$tmp/one.ppm" > "$out/small_1x1.jpg"
convert "$tmp/src.ppm" -crop 161x1+0+100 +repage "$tmp/line.ppm"
cjpeg -quality 80 "$tmp/line.ppm" > "$out/small_161x1.jpg"
convert "$tmp/src.ppm" -resize 160x120! "$tmp/thm.ppm"
cjpeg -quality 70 "$tmp/thm.ppm" > "$out/small_GOPR0001.THM"
convert "$tmp/src.ppm" -resize 32x32! -strip "$out/small_32x32.png"
convert "$tmp/src.ppm" -resize 60x105! -colors 16 -strip "$out/small_60x105.gif"

# Movies and recordings.
vsrc="-f lavfi -i testsrc=size=128x96:rate=10"
asrc="-f lavfi -i sine=frequency=440:sample_rate=8000"
$ff $vsrc $asrc -t 1 -c:v mpeg4 -q:v 20 -c:a aac -b:a 16k -f mp4 "$out/phone.mp4"
$ff $vsrc -t 1 -c:v mpeg4 -q:v 20 -f mov "$out/camera.mov"
# A camera's low-resolution copy of a movie (.LRV) is an MP4.
$ff $vsrc -t 1 -c:v mpeg4 -q:v 25 -f mp4 "$out/GL010001.LRV"
$ff $asrc -t 2 -c:a aac -b:a 12k -f mp4 "$out/recorder.m4a"
$ff $asrc -t 2 -c:a aac -b:a 12k -f 3gp "$out/memo.3gp"
$ff $asrc -t 12 -c:a libmp3lame -b:a 8k "$out/song.mp3"
$ff $asrc -t 3 -c:a libmp3lame -b:a 8k "$out/small_memo.mp3"
sox -n -r 8000 -c 1 -t amr-nb "$out/memo.amr" synth 3 sine 440
sox -n -r 8000 -c 1 "$out/tone.flac" synth 2 sine 440
sox -n -r 8000 -c 1 -b 16 "$out/tone.wav" synth 1 sine 440
ls -l "$out"
