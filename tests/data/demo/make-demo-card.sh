#!/usr/bin/env bash
# Makes the demo card: a 64 MiB raw card image with an MBR, one FAT32 partition and a
# DCIM/100CAMERA folder of twelve photos (baseline and progressive JPEGs, most with Exif, a
# capture date and an embedded thumbnail), five of them deleted so that only carving finds
# them. Writes demo-card.img.gz and demo-card.manifest (one line per photo: card path, size,
# sha256, present or deleted, pixels, kind, capture time) into the output folder.
#
# Everything is fixed (plasma seeds, sizes, dates, volume id, disk id, file times), so a
# re-run with the same tool versions gives the same photos, and the manifest's hashes hold.
# The kernel is never asked to mount anything: the card is written with mtools.
#
#   tests/data/demo/make-demo-card.sh [OUTDIR]     (default: the script's own folder)
#
# Needs: ImageMagick (convert), exiftool, sfdisk, mkfs.fat, mtools, gzip, sha256sum.
#   apt-get install -y imagemagick libimage-exiftool-perl mtools dosfstools fdisk
set -euo pipefail
export LC_ALL=C TZ=UTC

here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$here}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

missing=()
for tool in convert exiftool sfdisk mkfs.fat mcopy mmd mdel mdir gzip sha256sum; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "make-demo-card: missing tools: ${missing[*]}" >&2
  echo "  apt-get install -y imagemagick libimage-exiftool-perl mtools dosfstools fdisk" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# mtools stamps new directories with the current time unless told otherwise.
export SOURCE_DATE_EPOCH=1717236000   # 2024-06-01 10:00:00 UTC
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0

# name  width height  progressive exif thumbnail  capture time (camera clock)  state
photos=(
  "IMG_0001.JPG 1600 1200 no  yes yes 2024:06:01:10:15:07 present"
  "IMG_0002.JPG 1024  768 yes yes yes 2024:06:01:10:16:21 deleted"
  "IMG_0003.JPG 2048 1536 no  yes yes 2024:06:01:10:18:45 present"
  "IMG_0004.JPG  800  600 no  no  no  - deleted"
  "IMG_0005.JPG 1200 1600 yes yes no  2024:06:01:10:21:02 present"
  "IMG_0006.JPG  640  480 no  yes yes 2024:06:01:10:23:59 deleted"
  "IMG_0007.JPG 1280  960 yes no  no  - present"
  "IMG_0008.JPG 1920 1080 no  yes yes 2024:06:01:10:27:33 deleted"
  "IMG_0009.JPG  512  384 no  yes yes 2024:06:01:10:29:10 present"
  "IMG_0010.JPG 1024 1024 yes yes yes 2024:06:01:10:31:48 deleted"
  "IMG_0011.JPG 1600  900 no  yes no  2024:06:01:10:34:05 present"
  "IMG_0012.JPG  960 1280 yes yes yes 2024:06:01:10:36:40 present"
)

seed=1000
for row in "${photos[@]}"; do
  read -r name w h prog exif thumb when state <<<"$row"
  seed=$((seed + 1))
  f="$work/$name"
  interlace=None
  [ "$prog" = yes ] && interlace=Plane
  # A plasma fractal, softened, is close enough to a photo for an encoder: smooth areas,
  # edges and noise.
  convert -seed "$seed" -size "${w}x${h}" plasma:fractal -blur 0x0.7 \
    -interlace "$interlace" -quality 85 -sampling-factor 2x2 "$f"
  if [ "$exif" = yes ]; then
    ts="${when:0:10} ${when:11:8}"
    args=(-q -overwrite_original -Make="Lumenvault" -Model="Demo Camera"
          "-ModifyDate=$ts" "-DateTimeOriginal=$ts" "-CreateDate=$ts")
    if [ "$thumb" = yes ]; then
      convert "$f" -resize 160x160 -strip -quality 75 "$work/thumb.jpg"
      args+=("-ThumbnailImage<=$work/thumb.jpg")
    fi
    exiftool "${args[@]}" "$f"
  fi
  touch -d "@$SOURCE_DATE_EPOCH" "$f"
done
rm -f "$work/thumb.jpg"

img="$work/demo-card.img"
truncate -s 64M "$img"
sfdisk --quiet "$img" <<'PART'
label: dos
label-id: 0x4c560d01
start=2048, type=c
PART
part_offset=$((2048 * 512))
part_sectors=$(( (64 * 1024 * 1024 - part_offset) / 512 ))
mkfs.fat -F 32 -s 1 -n DEMOCARD --invariant -i 4C560D01 --offset=2048 "$img" "$((part_sectors / 2))" >/dev/null

card="$img@@$part_offset"
mmd -i "$card" ::/DCIM ::/DCIM/100CAMERA
for row in "${photos[@]}"; do
  read -r name _ <<<"$row"
  mcopy -m -i "$card" "$work/$name" "::/DCIM/100CAMERA/$name"
done
for row in "${photos[@]}"; do
  read -r name _ _ _ _ _ _ state <<<"$row"
  if [ "$state" = deleted ]; then
    mdel -i "$card" "::/DCIM/100CAMERA/$name"
  fi
done

manifest="$out/demo-card.manifest"
{
  echo "# The photos of demo-card.img.gz, made by make-demo-card.sh. Tab-separated:"
  echo "# card path, size in bytes, sha256, present|deleted, pixels, kind, capture time (camera clock, or -)"
  for row in "${photos[@]}"; do
    read -r name w h prog exif thumb when state <<<"$row"
    f="$work/$name"
    kind=baseline
    [ "$prog" = yes ] && kind=progressive
    [ "$exif" = yes ] && kind="$kind,exif"
    [ "$thumb" = yes ] && kind="$kind,thumbnail"
    capture=-
    [ "$when" != - ] && capture="${when:0:4}-${when:5:2}-${when:8:2} ${when:11:2}:${when:14:2}:${when:17:2}"
    printf 'DCIM/100CAMERA/%s\t%s\t%s\t%s\t%sx%s\t%s\t%s\n' \
      "$name" "$(stat -c %s "$f")" "$(sha256sum "$f" | cut -d' ' -f1)" "$state" "$w" "$h" "$kind" "$capture"
  done
} >"$manifest"

gzip -9 -n -c "$img" >"$out/demo-card.img.gz"
echo "make-demo-card: wrote $out/demo-card.img.gz ($(stat -c %s "$out/demo-card.img.gz") bytes) and $manifest"
mdir -i "$card" -/ ::/ || true
