#!/usr/bin/env bash
# Makes the seed corpus of the fuzz targets in tests/fuzz/seeds/<target>/ (committed; the tests
# need none of these tools). FAT cards by mkfs.fat and mtools, exFAT cards by mkfs.exfat and the
# tests' exFAT writer, partition maps by sfdisk, the engine's own files (images, archives,
# saved scans) by write_seeds; the format modules' seeds are the heads of the fixtures. Cards are
# stored in the sparse form of fuzz_input.h.
#   tests/fuzz/make-seeds.sh BUILD_DIR     BUILD_DIR: a fuzz build (for write_seeds)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: make-seeds.sh FUZZ_BUILD_DIR}"
cmake --build "$build" --target write_seeds >/dev/null
ws="$build/bin/write_seeds"
seeds="$here/seeds"
data="$here/../data"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1 ASAN_OPTIONS=detect_leaks=0
rm -rf "$seeds"
mkdir -p "$seeds"/{fuzz_modules,fuzz_fat,fuzz_exfat,fuzz_partitions,fuzz_diskimage,fuzz_archive,fuzz_saved_scans,fuzz_jpeg_entropy}

# A camera's folders on a FAT volume: short and long names, a deleted file and folder, a label.
fill_fat() {  # image [offset]
  local i="$1@@${2:-0}"
  mmd -i "$i" ::DCIM ::DCIM/100CANON ::MISC
  printf '\xff\xd8\xff\xe1 exif' >"$work/a"; mcopy -i "$i" "$work/a" ::DCIM/100CANON/IMG_0001.JPG
  head -c 1500 /dev/zero | tr '\0' j >"$work/b"; mcopy -i "$i" "$work/b" ::DCIM/100CANON/IMG_0002.JPG
  printf 'long name' >"$work/c"; mcopy -i "$i" "$work/c" "::DCIM/100CANON/Ferienbild mit langem Namen.jpg"
  printf 'deleted' >"$work/d"; mcopy -i "$i" "$work/d" ::MISC/OLD.TXT; mcopy -i "$i" "$work/d" ::GONE.TXT
  mdel -i "$i" ::GONE.TXT
  mdeltree -i "$i" ::MISC
}

for spec in "12 64" "16 8192" "32 33792"; do
  set -- $spec
  img="$work/fat$1.img"
  mkfs.fat -C -F "$1" -s 1 -n "CARD FAT$1" "$img" "$2" >/dev/null
  fill_fat "$img"
  "$ws" pack "$img" "$seeds/fuzz_fat/fat$1"
done

img="$work/exfat.img"
truncate -s 4M "$img"
mkfs.exfat -L CARD -c 512 "$img" >/dev/null
"$ws" exfat "$img"
"$ws" pack "$img" "$seeds/fuzz_exfat/exfat-512"

# Partition maps: MBR with two partitions (a FAT12 volume in the first), GPT.
img="$work/mbr.img"
truncate -s 4M "$img"
printf 'label: dos\nstart=2048, size=2048, type=1\nstart=4096, size=2048, type=c\n' | sfdisk -q "$img"
mkfs.fat -F 12 --offset 2048 "$img" 1024 >/dev/null
"$ws" pack "$img" "$seeds/fuzz_partitions/mbr"
img="$work/gpt.img"
truncate -s 4M "$img"
printf 'label: gpt\nstart=2048, size=4096, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="CARD"\n' | sfdisk -q "$img"
"$ws" pack "$img" "$seeds/fuzz_partitions/gpt"
img="$work/bare.img"
mkfs.fat -C -F 12 -n BARE "$img" 1024 >/dev/null
"$ws" pack "$img" "$seeds/fuzz_partitions/bare-fat12"
truncate -s 4M "$img.ex"
mkfs.exfat -L BAREEX "$img.ex" >/dev/null
"$ws" pack "$img.ex" "$seeds/fuzz_partitions/bare-exfat"

"$ws" udif "$seeds/fuzz_diskimage"
"$ws" dc42 "$seeds/fuzz_diskimage"
"$ws" archive "$seeds/fuzz_archive"
"$ws" saved "$seeds/fuzz_saved_scans"

# The modules: the first kilobytes of one fixture per format, each a card of its own.
for f in jpeg/baseline.jpg jpeg/progressive.jpg still/small.png still/plain.gif still/small.tif \
         still/bitmap.psd still/multi.ico still/plain.dpx av/short.mp3 av/clip.mov av/clip.avi \
         av/tone.wav av/clip.mpg av/clip.mxf av/song.ogg av/clip.m2ts av/tone.aiff av/tone.au \
         av/clip.3gp; do
  case "$f" in jpeg/baseline.jpg) n=8192 ;; *) n=2048 ;; esac
  head -c "$n" "$data/$f" >"$seeds/fuzz_modules/$(basename "$f")"
done
# A JPEG in two pieces with a recording's bytes between them, for the joining of pieces.
{ head -c 2048 "$data/jpeg/baseline.jpg"; head -c 4096 "$data/av/tone.wav"; tail -c +2049 "$data/jpeg/baseline.jpg"; } \
  >"$seeds/fuzz_modules/jpeg-pieces"
# The entropy reader: whole pictures, sequential and progressive, with restart intervals.
for f in baseline.jpg restart.jpg progressive.jpg rgb_progressive.jpg; do
  cp "$data/jpeg/$f" "$seeds/fuzz_jpeg_entropy/$f"
done
du -sh "$seeds"/*
