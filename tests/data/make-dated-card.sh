#!/bin/sh
# Makes a small FAT card whose files carry known dates, for the tests of what a recovery keeps:
# the card's folders and names, and each file's date (a photo's Exif date, a movie's creation
# time, else the card's date of the file).
#
#   tests/data/make-dated-card.sh tests/data/dated/dated-card.img.gz
#
# The card image is written gzip-compressed (1 MiB, nearly all of it zeros).
# Needs: mkfs.fat (dosfstools), mtools, ImageMagick, exiftool, ffmpeg, dd. Nothing is mounted.
#
# The card (label DATED), with the date each file must keep when recovered:
#   DCIM/100TEST/IMG_0001.JPG   Exif 2021-06-15 10:30:00; on the card 2023-01-02 03:04:06
#   DCIM/100TEST/MVI_0002.MP4   created 2019-05-04 03:02:01; on the card 2023-02-03 04:05:06
#   DCIM/100TEST/NOTES.TXT      on the card 2020-03-04 12:00:00
#   Holiday notes.txt           on the card 2018-07-08 09:10:12 (a long name)
# and, with no folder entry, a photo with Exif 2016-02-03 04:05:06 at 640 KiB.
# Every date is UTC (the card's dates are written and read as UTC).
set -eu
out=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export TZ=UTC MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 SOURCE_DATE_EPOCH=1600000000

convert -size 320x240 gradient:red-blue -quality 80 "$tmp/p1.jpg"
exiftool -q -overwrite_original -AllDates='2021:06:15 10:30:00' "$tmp/p1.jpg"
convert -size 240x320 gradient:green-yellow -quality 80 "$tmp/p2.jpg"
exiftool -q -overwrite_original -AllDates='2016:02:03 04:05:06' "$tmp/p2.jpg"
ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=5:duration=1 -c:v mpeg4 \
  -metadata creation_time=2019-05-04T03:02:01Z -y "$tmp/m.mp4"
printf 'Notes of the trip.\n' >"$tmp/notes.txt"
printf 'Beach, then the old town.\n' >"$tmp/holiday.txt"
touch -d '2023-01-02 03:04:06' "$tmp/p1.jpg"
touch -d '2023-02-03 04:05:06' "$tmp/m.mp4"
touch -d '2020-03-04 12:00:00' "$tmp/notes.txt"
touch -d '2018-07-08 09:10:12' "$tmp/holiday.txt"

img=$tmp/card.img
mkfs.fat -C -n DATED -i 5A5A0001 "$img" 1024 >/dev/null
card="-i $img"
mmd $card ::DCIM ::DCIM/100TEST
mcopy -m $card "$tmp/p1.jpg" ::DCIM/100TEST/IMG_0001.JPG
mcopy -m $card "$tmp/m.mp4" ::DCIM/100TEST/MVI_0002.MP4
mcopy -m $card "$tmp/notes.txt" ::DCIM/100TEST/NOTES.TXT
mcopy -m $card "$tmp/holiday.txt" "::Holiday notes.txt"
dd if="$tmp/p2.jpg" of="$img" bs=1024 seek=640 conv=notrunc status=none
gzip -9n <"$img" >"$out"
