#!/usr/bin/env bash
# Files written against files planted, on a camera card with a FAT32 file system.
#
# Makes (once, then reuses from the cache folder) a 128 MiB FAT32 card image with mkfs.fat and
# mtools: N real JPEGs (ImageMagick, with a capture date written by exiftool) in
# DCIM/100CANON, every fourth deleted afterwards, a few written into freed gaps so that they
# lie in two pieces, and one deleted photo whose second half a later file took. Then runs a
# deep scan with recovery and prints, per tool given, the files written, the distinct
# contents among them, the planted photos recovered byte-exact, the copies beyond the first of
# a planted photo, and the pairs the tool flagged as disputed (carving and the card's file
# system disagree).
#
#   bench/bench_merge_card.sh [--cli PATH]... [--cache DIR] [--count N]
#     --cli PATH   a tool to run (again for each tool to compare; default build/bin/lumenvault-cli)
#     --cache DIR  where the card image is kept (default build/bench-cache/merge-card)
#     --count N    planted photos (default 40)
#
# Needs: convert (imagemagick), exiftool, mkfs.fat and mtools, sha256sum.
set -euo pipefail
export LC_ALL=C MTOOLS_SKIP_CHECK=1

root="$(cd "$(dirname "$0")/.." && pwd)"
clis=()
cache="$root/build/bench-cache/merge-card"
count=40
while [ $# -gt 0 ]; do
  case "$1" in
    --cli) clis+=("$2"); shift 2 ;;
    --cache) cache="$2"; shift 2 ;;
    --count) count="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench_merge_card: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
[ ${#clis[@]} -gt 0 ] || clis=("$root/build/bin/lumenvault-cli")
case "$count" in ''|*[!0-9]*) echo "bench_merge_card: --count needs a number" >&2; exit 2 ;; esac
for tool in convert exiftool mkfs.fat mcopy mdel mshowfat sha256sum; do
  command -v "$tool" >/dev/null || { echo "bench_merge_card: $tool is missing" >&2; exit 2; }
done

img="$cache/card-$count.img"
# Sets the next-free hint of the FAT32 information sector (sector 1) to a cluster number in
# hexadecimal (ffffffff: unknown).
next_free() {
  local h="$1"
  printf "\\x${h:6:2}\\x${h:4:2}\\x${h:2:2}\\x${h:0:2}" |
    dd of="$img.tmp" bs=1 seek=$((512 + 492)) conv=notrunc status=none
}
manifest="$cache/card-$count.sha256"
if [ ! -s "$img" ] || [ ! -s "$manifest" ]; then
  mkdir -p "$cache/photos"
  rm -f "$img" "$manifest"
  mkfs.fat -C -F 32 -s 2 -n EOS_DIGITAL "$img.tmp" 131072 >/dev/null
  mmd -i "$img.tmp" ::/DCIM ::/DCIM/100CANON
  : > "$manifest.tmp"
  for i in $(seq 1 "$count"); do
    p="$cache/photos/IMG_$(printf %04d "$i").JPG"
    w=$((640 + (i % 5) * 160)); h=$((480 + (i % 3) * 120))
    convert -size "${w}x${h}" "plasma:fractal" -seed "$i" -quality $((70 + i % 25)) "$p" 2>/dev/null ||
      convert -size "${w}x${h}" xc:gray +noise Random -quality 80 "$p"
    exiftool -q -overwrite_original "-DateTimeOriginal=2024:05:$(printf %02d $((1 + i % 28))) 10:00:00" "$p"
    # Every seventh photo goes into a freed gap: a small file is written before it and
    # deleted, so the photo starts in the gap and goes on after the file written next.
    if [ $((i % 7)) -eq 3 ]; then
      head -c 16384 /dev/urandom > "$cache/gap.bin"
      mcopy -o -i "$img.tmp" "$cache/gap.bin" "::/GAP$i.BIN"
      head -c 16384 /dev/urandom > "$cache/keep.bin"
      mcopy -o -i "$img.tmp" "$cache/keep.bin" "::/KEEP$i.BIN"
      mdel -i "$img.tmp" "::/GAP$i.BIN"
      # The next-free hint of the FS information sector forgotten: mtools takes the first
      # free cluster, the gap.
      next_free ffffffff
    fi
    mcopy -o -i "$img.tmp" "$p" "::/DCIM/100CANON/$(basename "$p")"
    sha256sum "$p" | awk -v n="$(basename "$p")" '{print $1, n}' >> "$manifest.tmp"
  done
  # Every fourth photo deleted; then a new file is written from the middle of the first
  # deleted photo on, over its second half.
  first="::/DCIM/100CANON/IMG_0004.JPG"
  mid=$(mshowfat -i "$img.tmp" "$first" | sed -n 's/.*<\([0-9]*\)-\([0-9]*\)>.*/\1 \2/p' | awk '{print int(($1 + $2) / 2)}')
  for i in $(seq 4 4 "$count"); do mdel -i "$img.tmp" "::/DCIM/100CANON/IMG_$(printf %04d "$i").JPG"; done
  if [ -n "$mid" ]; then next_free "$(printf %08x "$mid")"; fi
  head -c 65536 /dev/urandom > "$cache/late.bin"
  mcopy -o -i "$img.tmp" "$cache/late.bin" ::/LATE.BIN
  mv "$img.tmp" "$img"
  mv "$manifest.tmp" "$manifest"
fi

planted=$(wc -l < "$manifest")
echo "card: $img ($planted photos planted, every fourth deleted, every seventh in two pieces)"
for cli in "${clis[@]}"; do
  out="$cache/run"
  rm -rf "$out"
  mkdir -p "$out/ws"
  json="$out/scan.json"
  "$cli" scan "$img" --recover "$out/files" --workspace "$out/ws" --list --json > "$json" 2>/dev/null || true
  written=$(find "$out/files" -type f | wc -l)
  sums="$out/sums"
  find "$out/files" -type f -exec sha256sum {} + | awk '{print $1}' | sort > "$sums"
  distinct=$(sort -u "$sums" | wc -l)
  exact=$(awk '{print $1}' "$manifest" | sort -u | comm -12 - <(sort -u "$sums") | wc -l)
  extra=$(awk '{print $1}' "$manifest" | sort -u | join - <(uniq -c "$sums" | awk '{print $2, $1}') |
          awk '$2 > 1 {n += $2 - 1} END {print n + 0}')
  disputed=$(grep -o '"disputed":true' "$json" | wc -l || true)
  printf '%s\n  files written %d, distinct %d, planted photos recovered byte-exact %d of %d,\n' \
    "$cli" "$written" "$distinct" "$exact" "$planted"
  printf '  extra copies of planted photos %d, records flagged disputed %d\n' "$extra" "$disputed"
done
