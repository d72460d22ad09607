#!/usr/bin/env bash
# Camera-card benchmarks of the deep scan with recovery, with its joining of JPEGs in pieces,
# against a plain read and photorec, on the same images in the same run.
#
# Makes (once, then reuses from the cache folder) card images with the real tools: photos from
# ImageMagick (plasma with grain, 4:2:0, Exif by exiftool), FAT32 volumes by mkfs.fat filled
# by mtools, damage by a short script:
#   fat256-cut          256 MiB FAT32, 2 KiB clusters: 50 photos and a few clips and sound
#                       files, a clip filling the rest; every fifth photo deleted, larger
#                       photos written into the holes (in two or three pieces, the camera's
#                       way), three of those deleted again
#   fat256-overwritten  the same card with the second piece of each deleted two-piece photo
#                       overwritten by other data (no continuation exists)
#   damaged-1g          1 GiB FAT32 of photos with a few bytes flipped in every 100th sector
#                       and eight regions of 1-4 MiB zeroed or set to FF
#   camera-4g           (--camera) 4 GiB exFAT (mkfs.exfat, filled through a loop mount, so
#                       it needs root and the kernel's exFAT or exfat-fuse): 400 photos of 5-8 MB, 40 raw-like
#                       files of about 25 MB, 10 clips of 100-300 MB, sound; a quarter deleted,
#                       some photos in two pieces, some overwritten in their second half.
#                       --camera-size MIB and --camera-fs fat32 make a smaller or FAT32 one
#                       (FAT32 is filled by mtools, no mount needed).
# For each, with the image in the page cache: the wall time and peak memory of `cat`,
# `lumenvault-cli scan IMAGE --recover OUT` (and its joining pass, from the trace of its
# workspace log) and photorec; the planted files recovered byte-exact against those planted;
# and the goals of each card.
#
#   bench/bench_cards.sh [--cli PATH] [--cache DIR] [--only NAME] [--camera] [--camera-size MIB]
#                        [--camera-fs exfat|fat32] [--no-photorec]
set -euo pipefail
export LC_ALL=C MTOOLS_SKIP_CHECK=1

root="$(cd "$(dirname "$0")/.." && pwd)"
cli="$root/build/bin/lumenvault-cli"
cache="$root/build/bench-cache"
only=""
camera=0
camera_mib=4096
camera_fs=exfat
use_photorec=1
while [ $# -gt 0 ]; do
  case "$1" in
    --cli|--cache|--only|--camera-size|--camera-fs)
      if [ $# -lt 2 ]; then echo "bench_cards: $1 needs a value" >&2; exit 2; fi ;;
  esac
  case "$1" in
    --cli) cli="$2"; shift 2 ;;
    --cache) cache="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --camera) camera=1; shift ;;
    --camera-size) camera_mib="$2"; camera=1; shift 2 ;;
    --camera-fs) camera_fs="$2"; camera=1; shift 2 ;;
    --no-photorec) use_photorec=0; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench_cards: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
case "$camera_mib" in ''|*[!0-9]*) echo "bench_cards: --camera-size needs a number of MiB" >&2; exit 2 ;; esac
case "$camera_fs" in exfat|fat32) ;; *) echo "bench_cards: --camera-fs is exfat or fat32" >&2; exit 2 ;; esac

for tool in convert exiftool mkfs.fat mcopy mdel mshowfat python3 sha256sum; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "bench_cards: $tool is missing (apt-get install -y imagemagick libimage-exiftool-perl dosfstools mtools python3 coreutils)" >&2
    exit 1
  }
done
[ -x /usr/bin/time ] || { echo "bench_cards: GNU time is missing (apt-get install -y time)" >&2; exit 1; }
[ -x "$cli" ] || { echo "bench_cards: $cli is not built (a Release build, or --cli PATH)" >&2; exit 1; }
have_photorec=0
if [ "$use_photorec" -eq 1 ] && command -v photorec >/dev/null 2>&1; then have_photorec=1; fi
mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"

# ---- photos -------------------------------------------------------------------------------
# Four grainy plasma pictures are the sources; each photo is a crop of one, flipped or not, at
# its own quality, so no two are alike.
bases="$cache/cards-bases"
make_bases() {
  mkdir -p "$bases"
  local b
  for b in 0 1 2 3; do
    [ -s "$bases/base$b.ppm" ] && continue
    echo "convert -seed $((7100 + b)) -size 4600x3450 plasma:fractal -blur 0x0.8 -seed $((7200 + b)) -attenuate 0.35 +noise Gaussian -depth 8 PPM:'$bases/base$b.ppm.tmp' && mv '$bases/base$b.ppm.tmp' '$bases/base$b.ppm'"
  done | xargs -r -d '\n' -n 1 -P 2 sh -c
}

# photos DIR PREFIX COUNT W H SEED: COUNT photos of W x H, with Exif, in DIR
photos() {
  local dir="$1" prefix="$2" count="$3" w="$4" h="$5" seed="$6" i
  mkdir -p "$dir"
  for ((i = 0; i < count; i++)); do
    local f; f=$(printf '%s/%s%04d.JPG' "$dir" "$prefix" "$i")
    [ -s "$f" ] && continue
    local k=$(((seed + i) % 4)) x=$((((seed + i) * 131) % (4600 - w + 1))) y=$((((seed + i) * 71) % (3450 - h + 1)))
    local q=$((86 + (seed + i) % 10)) flop=""
    [ $(((seed + i) % 3)) -eq 1 ] && flop="-flop"
    echo "convert '$bases/base$k.ppm' -crop ${w}x${h}+${x}+${y} +repage $flop -sampling-factor 2x2 -quality $q '$f.tmp.jpg' && exiftool -q -overwrite_original -Make=Lumenvault -Model='Bench Camera' '-DateTimeOriginal=2026:0$((1 + i % 9)):1$((i % 10)) 1$((i % 10)):00:00' '$f.tmp.jpg' && mv '$f.tmp.jpg' '$f'"
  done | xargs -r -d '\n' -n 1 -P 2 sh -c
}

# Bytes of seeded noise: clips and sound files that no JPEG carver takes for a photo.
noise_file() {  # path bytes seed
  if [ "$2" -le 0 ]; then echo "bench_cards: no room for $1" >&2; return 1; fi
  [ -s "$1" ] && [ "$(stat -c %s "$1")" -eq "$2" ] && return 0
  { openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass "pass:lv-cards-$3" -in /dev/zero 2>/dev/null || true; } |
    head -c "$2" >"$1"
}

# ---- FAT32 card helpers -------------------------------------------------------------------
# The byte ranges of a file's clusters on a FAT volume: "offset length" lines.
chain_ranges() {  # image path-in-volume
  mshowfat -i "$1" "::$2" | python3 -c '
import re, struct, sys
img = sys.argv[1]
with open(img, "rb") as f:
    bs = f.read(512)
bps, spc, rsv, nfats = struct.unpack_from("<HBHB", bs, 11)
fatsz = struct.unpack_from("<H", bs, 22)[0] or struct.unpack_from("<I", bs, 36)[0]
data = (rsv + nfats * fatsz) * bps
csize = bps * spc
for a, b in re.findall(r"<(\d+)(?:-(\d+))?>", sys.stdin.read()):
    a = int(a); b = int(b or a)
    print(data + (a - 2) * csize, (b - a + 1) * csize)
' "$1"
}

# Overwrites the given byte range of an image with noise.
overwrite() {  # image offset length seed
  { openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass "pass:lv-over-$4" -in /dev/zero 2>/dev/null || true; } |
    head -c "$3" | dd of="$1" bs=512 seek=$(($2 / 512)) conv=notrunc status=none
}

# mkfs.fat for a camera card of the given MiB: FAT32 with about 131072 clusters (a camera's
# choice; fewer than 65525 would not be FAT32).
mkfs_card() {  # image mib label
  local spc=$(($2 * 2048 / 131072))
  [ "$spc" -lt 1 ] && spc=1
  [ "$spc" -gt 64 ] && spc=64
  mkfs.fat -C -F 32 -s "$spc" -n "$3" "$1" $(($2 * 1024)) >/dev/null
}

# manifest IMAGE.manifest FILES...: the sha256 of the files planted
add_manifest() { local m="$1"; shift; sha256sum "$@" | cut -d' ' -f1 >>"$m"; }

make_fat256() {  # name overwrite(0/1)
  local name="$1" over="$2" img="$cache/$1.img" man="$cache/$1.manifest"
  [ -s "$img" ] && [ -s "$man" ] && return 0
  echo "bench_cards: making $img" >&2
  make_bases
  local p="$cache/cards-photos"
  photos "$p/a" IMG_ 50 2592 1944 11
  photos "$p/b" BIG_ 6 3600 2700 61
  rm -f "$img" "$man"
  mkfs_card "$img" 256 EOS_DIGITAL
  mmd -i "$img" ::DCIM ::DCIM/100CANON ::MISC
  local i f
  for ((i = 0; i < 50; i++)); do
    f=$(printf 'IMG_%04d.JPG' "$i")
    mcopy -i "$img" "$p/a/$f" "::DCIM/100CANON/$f"
    if [ $((i % 10)) -eq 4 ]; then  # a clip and a sound file now and then
      noise_file "$p/MVI_$i.MOV" $((3 * 1024 * 1024 + i * 4096)) "$i"
      noise_file "$p/SND_$i.WAV" $((200 * 1024 + i * 512)) "s$i"
      mcopy -i "$img" "$p/MVI_$i.MOV" "$p/SND_$i.WAV" ::MISC/
    fi
  done
  # A clip fills the rest of the card, so that what comes after the deletions goes into their
  # holes, in pieces (the FAT allocator goes on from where it stopped, then wraps).
  # (mdir groups the digits with spaces.)
  local free; free=$(mdir -i "$img" :: | awk '/bytes free/ { sub(/bytes free.*/, ""); gsub(/[^0-9]/, ""); print }')
  if [ "${free:-0}" -gt 1048576 ]; then
    noise_file "$p/MVI_FILL.MOV" $((free - 65536)) fill
    mcopy -i "$img" "$p/MVI_FILL.MOV" ::MISC/
  fi
  for ((i = 4; i < 50; i += 5)); do mdel -i "$img" "$(printf '::DCIM/100CANON/IMG_%04d.JPG' "$i")"; done
  local nbig=0
  for ((i = 0; i < 6; i++)); do
    f=$(printf 'BIG_%04d.JPG' "$i")
    mcopy -i "$img" "$p/b/$f" "::DCIM/100CANON/$f" 2>/dev/null || break
    nbig=$((nbig + 1))
  done
  # Planted: every photo still whole somewhere (the deleted IMG_ ones were overwritten by
  # the BIG_ ones, so they count only when they survived).
  for ((i = 0; i < 50; i++)); do
    [ $((i % 5)) -eq 4 ] && continue
    add_manifest "$man" "$p/a/$(printf 'IMG_%04d.JPG' "$i")"
  done
  for ((i = 0; i < nbig; i++)); do
    f=$(printf 'BIG_%04d.JPG' "$i")
    local ranges; ranges=$(chain_ranges "$img" "DCIM/100CANON/$f")
    if [ "$i" -lt 3 ]; then
      mdel -i "$img" "::DCIM/100CANON/$f"
      if [ "$over" -eq 1 ]; then
        # The second piece goes: another file took those clusters.
        local second; second=$(echo "$ranges" | sed -n 2p)
        [ -n "$second" ] && overwrite "$img" $second "$i"
        continue
      fi
    fi
    add_manifest "$man" "$p/b/$f"
  done
  for ((i = 4; i < 50; i += 10)); do
    add_manifest "$man" "$p/MVI_$i.MOV" "$p/SND_$i.WAV"
  done
  [ -s "$p/MVI_FILL.MOV" ] && add_manifest "$man" "$p/MVI_FILL.MOV"
}

make_damaged() {
  local img="$cache/damaged-1g.img" man="$cache/damaged-1g.manifest"
  [ -s "$img" ] && [ -s "$man" ] && return 0
  echo "bench_cards: making $img (a few minutes)" >&2
  make_bases
  local p="$cache/cards-photos"
  photos "$p/d" DSC_ 170 4000 3000 101
  rm -f "$img" "$man"
  mkfs_card "$img" 1024 CAMERA
  mmd -i "$img" ::DCIM ::DCIM/100CAMER
  local i f
  for ((i = 0; i < 170; i++)); do
    f=$(printf 'DSC_%04d.JPG' "$i")
    mcopy -i "$img" "$p/d/$f" "::DCIM/100CAMER/$f" 2>/dev/null || break
    add_manifest "$man" "$p/d/$f"
  done
  python3 - "$img" <<'EOF'
import os, random, sys
path = sys.argv[1]
size = os.path.getsize(path)
rng = random.Random(1009)
with open(path, "r+b") as f:
    # A few flipped bytes in every 100th sector.
    for sector in range(50, size // 512, 100):
        f.seek(sector * 512)
        b = bytearray(f.read(512))
        for _ in range(4):
            b[rng.randrange(512)] ^= 1 << rng.randrange(8)
        f.seek(sector * 512)
        f.write(b)
    # Eight regions of 1-4 MiB, zeroed or FF.
    for k in range(8):
        length = rng.randrange(1, 5) << 20
        start = rng.randrange(16 << 20, size - length) // 512 * 512
        f.seek(start)
        f.write((b"\0" if k % 2 == 0 else b"\xff") * length)
EOF
}

make_camera() {
  local mib="$camera_mib" name="camera-$((camera_mib / 1024))g-$camera_fs"
  [ "$mib" -lt 1024 ] && name="camera-${mib}m-$camera_fs"
  local img="$cache/$name.img" man="$cache/$name.manifest"
  CAMERA_NAME="$name"
  [ -s "$img" ] && [ -s "$man" ] && return 0
  echo "bench_cards: making $img (long: photos, raws and clips of a full card)" >&2
  make_bases
  local scale=$((mib * 100 / 4096)) p="$cache/cards-photos"
  [ "$scale" -lt 5 ] && scale=5
  local nphoto=$((400 * scale / 100)) nraw=$((40 * scale / 100)) nclip=$((10 * scale / 100))
  [ "$nclip" -lt 1 ] && nclip=1
  photos "$p/d" DSC_ "$nphoto" 4000 3000 101  # the damaged card's photos and more
  local i f files=()
  for ((i = 0; i < nraw; i++)); do noise_file "$p/RAW_$i.CR2" $((24 * 1024 * 1024 + i * 65536)) "r$i"; done
  for ((i = 0; i < nclip; i++)); do noise_file "$p/CLIP_$i.MP4" $(((100 + (i * 23) % 200) * 1024 * 1024)) "c$i"; done
  for ((i = 0; i < 20; i++)); do noise_file "$p/VOICE_$i.WAV" $((1024 * 1024 + i * 4096)) "v$i"; done
  rm -f "$img" "$man"
  local mnt="" loopdev="" put del
  if [ "$camera_fs" = exfat ]; then
    command -v mkfs.exfat >/dev/null || { echo "bench_cards: mkfs.exfat is missing (apt-get install -y exfatprogs)" >&2; return 1; }
    truncate -s "${mib}M" "$img"
    mkfs.exfat -L CAMERA "$img" >/dev/null
    mnt="$(mktemp -d)"
    # The kernel's exFAT, else exfat-fuse over a loop device.
    if ! mount -o loop "$img" "$mnt" 2>/dev/null; then
      if command -v mount.exfat-fuse >/dev/null && loopdev=$(losetup -f --show "$img" 2>/dev/null) &&
        mount.exfat-fuse "$loopdev" "$mnt" >/dev/null 2>&1; then
        :
      else
        [ -n "$loopdev" ] && losetup -d "$loopdev"
        rmdir "$mnt"; rm -f "$img"
        echo "bench_cards: cannot mount an exFAT image here (needs root, and the kernel's exFAT or exfat-fuse with loop devices); try --camera-fs fat32" >&2
        return 1
      fi
    fi
    mkdir -p "$mnt/DCIM/100CAMER"
    put() { cp "$1" "$mnt/DCIM/100CAMER/$(basename "$1")"; sync; }
    del() { rm -f "$mnt/DCIM/100CAMER/$1"; sync; }
  else
    mkfs_card "$img" "$mib" CAMERA
    mmd -i "$img" ::DCIM ::DCIM/100CAMER
    put() { mcopy -i "$img" "$1" "::DCIM/100CAMER/$(basename "$1")"; }
    del() { mdel -i "$img" "::DCIM/100CAMER/$1"; }
  fi
  # The camera's life: photos, raws, clips and sound in turns; a quarter deleted as it goes,
  # so that later files fill the holes in pieces.
  local all=() kept=()
  for ((i = 0; i < nphoto; i++)); do
    all+=("$p/d/$(printf 'DSC_%04d.JPG' "$i")")
    [ $((i % 10)) -eq 5 ] && [ $((i / 10)) -lt "$nraw" ] && all+=("$p/RAW_$((i / 10)).CR2")
    [ $((i % 40)) -eq 20 ] && [ $((i / 40)) -lt "$nclip" ] && all+=("$p/CLIP_$((i / 40)).MP4")
    [ $((i % 20)) -eq 10 ] && all+=("$p/VOICE_$((i / 20 % 20)).WAV")
  done
  local n=0
  declare -A gone=()
  for f in "${all[@]}"; do
    put "$f" 2>/dev/null || break
    n=$((n + 1))
    kept+=("$f")
    if [ $((n % 4)) -eq 0 ]; then
      del "$(basename "${all[$((n - 3))]}")"
      gone["${all[$((n - 3))]}"]=1
    fi
  done
  # The live files are what a scan must bring back (the deleted ones, partly overwritten by
  # what came after, count only when they survived).
  local live=()
  for f in "${kept[@]}"; do [ -z "${gone[$f]:-}" ] && live+=("$f"); done
  add_manifest "$man" "${live[@]}"
  if [ -n "$mnt" ]; then umount "$mnt"; rmdir "$mnt"; fi
  if [ -n "${loopdev:-}" ]; then losetup -d "$loopdev"; fi
}

# ---- measuring ----------------------------------------------------------------------------
run="$cache/cards-run"
measure() {  # name command... -> wall, rss, cpu (user + system)
  local name="$1"; shift
  # The write-back of what earlier runs wrote (and deleted) is done first: a run that writes
  # while the kernel flushes another's output waits for it, by seconds on a 1 GiB card.
  sync
  /usr/bin/time -f '%e %M %U %S' -o "$run/$name.time" "$@" >"$run/$name.log" 2>&1 || true
  local usr sys
  read -r wall rss usr sys < <(tail -1 "$run/$name.time")
  cpu=$(awk -v a="$usr" -v b="$sys" 'BEGIN { printf "%.2f", a + b }')
}
exact() {  # dir manifest -> planted files found byte-exact
  find "$1" -type f -print0 | xargs -0 -r sha256sum | cut -d' ' -f1 | sort -u >"$run/got"
  sort -u "$2" | comm -12 - "$run/got" | wc -l
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }

bench() {  # name goal-text...
  local name="$1" img="$cache/$1.img" man="$cache/$1.manifest"
  rm -rf "$run"; mkdir -p "$run"
  local planted; planted=$(sort -u "$man" | wc -l)
  cat "$img" >/dev/null
  local cat_wall= cat_cpu=
  for _ in 1 2 3; do
    # (cat's output into /dev/null: measure sends a command's output into its log)
    measure cat sh -c 'exec cat "$0" >/dev/null' "$img"
    if [ -z "$cat_wall" ] || awk -v a="$wall" -v b="$cat_wall" 'BEGIN { exit !(a < b) }'; then cat_wall=$wall cat_cpu=$cpu; fi
  done
  measure lv "$cli" scan "$img" --recover "$run/lv" --workspace "$run/ws" --keep
  local lv_wall=$wall lv_rss=$rss lv_cpu=$cpu lv_exact; lv_exact=$(exact "$run/lv" "$man")
  local lv_files; lv_files=$(find "$run/lv" -type f | wc -l)
  local jra; jra=$(grep -rhao 'jpeg reassembly: [0-9]* of [0-9]* pictures examined, [0-9]* joined, in [0-9.]* s[ (CPU0-9.s)]*' "$run/ws" 2>/dev/null | tail -1 || true)
  local jra_s; jra_s=$(echo "$jra" | sed -n 's/.* in \([0-9.]*\) s.*/\1/p')
  local jpeg_join_cpu; jpeg_join_cpu=$(echo "$jra" | sed -n 's/.*(CPU \([0-9.]*\) s)$/\1/p')
  printf '\n%s: %s MiB, %s files planted\n' "$name" $(($(stat -c %s "$img") / 1048576)) "$planted"
  printf '  %-38s %8s s  (CPU %s s)\n' "cat IMAGE (plain read, best of 3)" "$cat_wall" "$cat_cpu"
  printf '  %-38s %8s s %8s MiB  %s/%s byte-exact, %s files written  (CPU %s s)\n' "lumenvault-cli scan --recover" \
    "$lv_wall" "$((lv_rss / 1024))" "$lv_exact" "$planted" "$lv_files" "$lv_cpu"
  local jpeg_join_text="${jra#jpeg reassembly: }"
  [ -n "$jra" ] || jpeg_join_text="no picture to examine"
  printf '  %-38s %8s s  (%s)\n' "  of it, joining pieces" "${jra_s:-0}" "$jpeg_join_text"
  local pr_wall="" pr_cpu=""
  if [ "$have_photorec" -eq 1 ]; then
    mkdir -p "$run/pr"
    (cd "$run" && measure pr photorec /log /d "$run/pr/recup" /cmd "$img" partition_none,wholespace,search)
    local pr_usr pr_sys
    read -r pr_wall pr_rss pr_usr pr_sys < <(tail -1 "$run/pr.time")
    pr_cpu=$(awk -v a="$pr_usr" -v b="$pr_sys" 'BEGIN { printf "%.2f", a + b }')
    printf '  %-38s %8s s %8s MiB  %s/%s byte-exact  (CPU %s s)\n' "photorec (default mode)" "$pr_wall" \
      "$((pr_rss / 1024))" "$(exact "$run/pr" "$man")" "$planted" "$pr_cpu"
  fi
  echo "  ratios: scan/plain read $(ratio "$lv_wall" "$cat_wall")x; joining/scan $(ratio "${jra_s:-0}" "$lv_wall")" \
    "(CPU $(ratio "${jpeg_join_cpu:-0}" "$lv_cpu"))${pr_wall:+; photorec/scan $(ratio "$pr_wall" "$lv_wall")x (CPU $(ratio "$pr_cpu" "$lv_cpu")x)}"
  LAST_RSS=$lv_rss
}

want() { [ -z "$only" ] || [ "$only" = "$1" ]; }
if want fat256-cut; then make_fat256 fat256-cut 0; bench fat256-cut; echo "  goals: >= 4x faster than photorec; joining <= 1/4 of the scan"; fi
if want fat256-overwritten; then make_fat256 fat256-overwritten 1; bench fat256-overwritten; echo "  goals: >= 4x faster than photorec; joining <= 1/4 of the scan"; fi
if want damaged-1g; then make_damaged; bench damaged-1g; echo "  goal: scan with recovery within 3x the plain read"; fi
if [ "$camera" -eq 1 ]; then
  if make_camera; then
    bench "$CAMERA_NAME"
    echo "  goals: within 2x the plain read; >= 8x faster than photorec; peak memory flat from 1 GiB (the damaged card: compare)"
  fi
fi
rm -rf "$run"
