#!/bin/sh
# Makes a small camera card the way a camera leaves one, for the desktop program's tests and
# screenshots: a FAT16 image with DCIM/100CANON and DCIM/103CANON, live photos, deleted
# photos (one of them partly overwritten since), a live photo stored in two pieces, a movie
# and a sound recording.
#
#   tests/data/make-window-card.sh OUT.img SRC
#
# SRC holds the files to put on the card: p1.jpg ... p7.jpg (small photos), big.jpg (a photo
# larger than p3.jpg), movie.mp4 and sound.wav. Nothing is mounted: mtools writes the card.
# Needs: mkfs.fat (dosfstools), mtools, dd.
#
# The card, as its folders say when done:
#   DCIM/100CANON/IMG_0001.JPG   p1, live
#   DCIM/100CANON/IMG_0002.JPG   p2, deleted
#   DCIM/100CANON/IMG_0004.JPG   big, live, in two pieces (around IMG_0003's old place)
#   DCIM/100CANON/MVI_0005.MP4   the movie, live
#   DCIM/103CANON/IMG_0101.JPG   p4, live
#   DCIM/103CANON/IMG_0102.JPG   p5, deleted, its later clusters taken by SND_0103.WAV
#   DCIM/103CANON/SND_0103.WAV   the recording, live
# and, with no folder entry, the first half of p7.jpg at 12 MiB: a photo cut short.
set -eu
out=$1
src=$2
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 SOURCE_DATE_EPOCH=1717236000
rm -f "$out"
# 16 MiB, FAT16, 2 KiB clusters: small, and the photos span several clusters.
mkfs.fat -C -F 16 -s 4 -n CAMERA -i 1234ABCD "$out" 16384 >/dev/null
card="-i $out"
mmd $card ::DCIM ::DCIM/100CANON ::DCIM/103CANON
mcopy $card "$src/p1.jpg" ::DCIM/100CANON/IMG_0001.JPG
mcopy $card "$src/p2.jpg" ::DCIM/100CANON/IMG_0002.JPG
mcopy $card "$src/p3.jpg" ::DCIM/100CANON/IMG_0003.JPG
mcopy $card "$src/p6.jpg" ::DCIM/100CANON/KEEP.JPG
mdel $card ::DCIM/100CANON/IMG_0003.JPG
# The free clusters first found are IMG_0003's: the big photo fills them and goes on after
# KEEP.JPG, so it lies in two pieces.
mcopy $card "$src/big.jpg" ::DCIM/100CANON/IMG_0004.JPG
mdel $card ::DCIM/100CANON/KEEP.JPG
mcopy $card "$src/movie.mp4" ::DCIM/100CANON/MVI_0005.MP4
mcopy $card "$src/p4.jpg" ::DCIM/103CANON/IMG_0101.JPG
mcopy $card "$src/p5.jpg" ::DCIM/103CANON/IMG_0102.JPG
mdel $card ::DCIM/103CANON/IMG_0102.JPG
mcopy $card "$src/sound.wav" ::DCIM/103CANON/SND_0103.WAV
mdel $card ::DCIM/100CANON/IMG_0002.JPG
size=$(wc -c <"$src/p7.jpg")
dd if="$src/p7.jpg" of="$out" bs=1 count=$((size / 2)) seek=$((12 * 1024 * 1024)) conv=notrunc \
  status=none
