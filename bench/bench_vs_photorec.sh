#!/usr/bin/env bash
# Recovery benchmark against photorec, on the same card image in the same run.
#
# Makes (once, then reuses from the cache folder) a 1 GiB card image: a few hundred real JPEGs
# of several sizes (baseline and progressive, most with Exif, a capture date and an embedded
# thumbnail), with TIFF (little-endian LZW and big-endian uncompressed), PNG and GIF pictures
# among them, at 512-byte aligned offsets among random data, with a manifest of the planted
# files (offset, size, sha256). Then times, with the image in the page cache:
#   1. cat IMAGE > /dev/null                           the plain read (the reference)
#   2. lumenvault-cli scan IMAGE --recover OUT          a deep scan with recovery
#   3. photorec /cmd IMAGE ... search                   when photorec is installed
# and prints wall time, peak memory (maximum resident set size), the planted files recovered
# byte-exact (by sha256), the files written that match nothing planted, and the ratios against
# the goals. Last, the tool's peak memory for a 4 GiB sparse image with the same card at its
# end, to show that memory does not grow with the card.
#
#   bench/bench_vs_photorec.sh [--cli PATH] [--cache DIR] [--count N] [--photorec-jpg-only]
#                              [--keep-output] [--clean]
#     --cli PATH            the tool to time (default build/bin/lumenvault-cli; build it
#                           in Release: ./run --cli --version builds build/)
#     --cache DIR           where the card image and the planted files are kept
#                           (default build/bench-cache)
#     --count N             planted JPEGs (default 300; a new count makes a new image)
#     --photorec-jpg-only   photorec with only its jpg carver instead of its default set
#     --keep-output         keep the recovered files (in CACHE/run)
#     --clean               remove the cache (image, photos) at the end
#
# Needs: convert (imagemagick), exiftool (libimage-exiftool-perl), GNU time (time),
# openssl, coreutils; photorec (testdisk) for the comparison.
set -euo pipefail
export LC_ALL=C

root="$(cd "$(dirname "$0")/.." && pwd)"
cli="$root/build/bin/lumenvault-cli"
cache="$root/build/bench-cache"
count=300
pr_jpg_only=0
keep_output=0
clean=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cli|--cache|--count)
      if [ $# -lt 2 ]; then echo "bench_vs_photorec: $1 needs a value" >&2; exit 2; fi ;;
  esac
  case "$1" in
    --cli) cli="$2"; shift 2 ;;
    --cache) cache="$2"; shift 2 ;;
    --count) count="$2"; shift 2 ;;
    --photorec-jpg-only) pr_jpg_only=1; shift ;;
    --keep-output) keep_output=1; shift ;;
    --clean) clean=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench_vs_photorec: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
case "$count" in ''|*[!0-9]*) echo "bench_vs_photorec: --count needs a number" >&2; exit 2 ;; esac
if [ "$count" -lt 1 ] || [ "$count" -gt 2000 ]; then
  echo "bench_vs_photorec: --count must lie between 1 and 2000" >&2; exit 2
fi

# ---- tools -------------------------------------------------------------------------------
missing=() packages=()
need() {  # tool package
  if ! command -v "$1" >/dev/null 2>&1; then missing+=("$1"); packages+=("$2"); fi
}
need convert imagemagick
need exiftool libimage-exiftool-perl
need openssl openssl
need sha256sum coreutils
need xargs findutils
[ -x /usr/bin/time ] || { missing+=("/usr/bin/time"); packages+=("time"); }
if [ ${#missing[@]} -ne 0 ]; then
  echo "bench_vs_photorec: missing ${missing[*]}; install with: apt-get install -y ${packages[*]}" >&2
  exit 1
fi
if [ ! -x "$cli" ]; then
  echo "bench_vs_photorec: $cli is not built (a Release build: ./run --cli --version, or --cli PATH)" >&2
  exit 1
fi
have_photorec=1
if ! command -v photorec >/dev/null 2>&1; then
  have_photorec=0
  echo "bench_vs_photorec: photorec is not installed (apt-get install -y testdisk); timing the tool alone" >&2
fi

mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"
image="$cache/card-1g.img"
manifest="$cache/card-1g.manifest"
stamp="# bench card v2 count=$count"

# ---- the planted photos ------------------------------------------------------------------
# Eight plasma pictures of 12 megapixels are the sources; every planted file is a different
# crop of one of them, in one of four sizes, baseline or progressive, at its own quality, so
# that no two planted files are alike.
make_bases() {
  local dir="$1" b
  mkdir -p "$dir"
  for b in 0 1 2 3 4 5 6 7; do
    [ -s "$dir/base$b.ppm" ] && continue
    echo "convert -seed $((4200 + b)) -size 4000x3000 plasma:fractal -blur 0x0.6 -depth 8 PPM:'$dir/base$b.ppm.tmp' && mv '$dir/base$b.ppm.tmp' '$dir/base$b.ppm'"
  done | xargs -r -d '\n' -n 1 -P 2 sh -c
}

# Every tenth file from the fourth on is a TIFF, from the sixth a PNG, from the ninth a GIF.
plant_kind() {  # i -> jpg | tif | png | gif
  case $(($1 % 10)) in
    3) echo tif ;;
    5) echo png ;;
    8) echo gif ;;
    *) echo jpg ;;
  esac
}

plant_file() {  # dir i -> the planted file's path
  printf '%s/P%04d.%s' "$1" "$2" "$(plant_kind "$2")"
}

plant_spec() {  # i -> "w h progressive quality flop exif thumbnail"
  local i=$1 w h
  case $((i % 10)) in
    0|1) w=640; h=480 ;;
    2) w=1024; h=768 ;;
    3|4|5) w=1600; h=1200 ;;
    6|7|8) w=2592; h=1944 ;;
    *) w=4000; h=3000 ;;
  esac
  if [ $(((i / 10) % 3)) -eq 1 ] && [ "$w" -lt 4000 ]; then local t=$w; w=$h; h=$t; fi
  local prog=$((i % 3 == 1)) quality=$((78 + (i * 7) % 18)) flop=$((i % 4 == 2))
  local exif=$((i % 3 != 2)) thumb=0
  [ "$(plant_kind "$i")" = jpg ] || exif=0
  [ "$exif" -eq 1 ] && [ $((i % 2)) -eq 0 ] && thumb=1
  echo "$w $h $prog $quality $flop $exif $thumb"
}

make_photos() {
  local dir="$1" bases="$2" i
  mkdir -p "$dir"
  for ((i = 0; i < count; i++)); do
    local f kind; f="$(plant_file "$dir" "$i")" kind="$(plant_kind "$i")"
    [ -s "$f" ] && continue
    read -r w h prog quality flop _ _ <<<"$(plant_spec "$i")"
    local x=$(((i * 137) % (4000 - w + 1))) y=$(((i * 89) % (3000 - h + 1)))
    local opts="-crop ${w}x${h}+${x}+${y} +repage"
    [ "$flop" -eq 1 ] && opts="$opts -flop"
    case "$kind" in
      jpg)
        [ "$prog" -eq 1 ] && opts="$opts -interlace Plane"
        opts="$opts -quality $quality -sampling-factor 2x2" ;;
      tif)
        if [ $(((i / 10) % 2)) -eq 0 ]; then opts="$opts -endian LSB -compress lzw"; else opts="$opts -endian MSB -compress none"; fi ;;
      gif) opts="$opts -colors 256" ;;
    esac
    echo "convert '$bases/base$((i % 8)).ppm' $opts '$f.tmp.$kind' && mv '$f.tmp.$kind' '$f'"
  done | xargs -r -d '\n' -n 1 -P 2 sh -c

  # Exif in one exiftool run: capture date (tag 306 and the Exif dates) and, for half of
  # them, a thumbnail made from the photo.
  local args="$dir/exiftool.args"
  : >"$args"
  for ((i = 0; i < count; i++)); do
    read -r _ _ _ _ _ exif thumb <<<"$(plant_spec "$i")"
    [ "$exif" -eq 1 ] || continue
    local f; f="$(plant_file "$dir" "$i")"
    local ts; ts="$(date -u -d "@$((1700000000 + i * 97))" '+%Y:%m:%d %H:%M:%S')"
    printf -- '-overwrite_original\n-q\n-Make=Lumenvault\n-Model=Bench Camera\n-ModifyDate=%s\n-DateTimeOriginal=%s\n' "$ts" "$ts" >>"$args"
    if [ "$thumb" -eq 1 ]; then
      convert -define jpeg:size=320x320 "$f" -thumbnail 160x160 -strip -quality 70 "$f.thumb"
      printf -- '-ThumbnailImage<=%s\n' "$f.thumb" >>"$args"
    fi
    printf -- '%s\n-execute\n' "$f" >>"$args"
  done
  [ -s "$args" ] && exiftool -@ "$args" >/dev/null
  rm -f "$dir"/*.thumb "$args"
}

make_image() {
  local photos="$cache/photos-$count"
  echo "bench_vs_photorec: making $count photos in $photos (once; a few minutes)" >&2
  make_bases "$cache/bases"
  make_photos "$photos" "$cache/bases"
  rm -rf "$cache/bases"

  echo "bench_vs_photorec: writing the 1 GiB card image $image" >&2
  # A seeded AES stream: random to every carver, the same bytes on every run.
  # (openssl ends on a broken pipe once head has its gigabyte.)
  { openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:lumenvault-bench -in /dev/zero 2>/dev/null || true; } |
    head -c $((1024 * 1024 * 1024)) >"$image.tmp"
  if [ "$(stat -c %s "$image.tmp")" -ne $((1024 * 1024 * 1024)) ]; then
    echo "bench_vs_photorec: openssl did not give 1 GiB of random data" >&2
    exit 1
  fi
  local total=$((1024 * 1024 * 1024 / 512)) sector=2048 i planted=0
  RANDOM=4242
  {
    echo "$stamp"
    echo "# offset	size	sha256	name"
    for ((i = 0; i < count; i++)); do
      local f; f="$(plant_file "$photos" "$i")"
      local size; size=$(stat -c %s "$f")
      local sectors=$(((size + 511) / 512))
      if [ $((sector + sectors)) -gt "$total" ]; then
        echo "bench_vs_photorec: the card is full after $planted photos" >&2
        break
      fi
      dd if="$f" of="$image.tmp" bs=512 seek="$sector" conv=notrunc status=none
      printf '%s\t%s\t%s\t%s\n' $((sector * 512)) "$size" "$(sha256sum <"$f" | cut -d' ' -f1)" "$(basename "$f")"
      planted=$((planted + 1))
      # Random filler of 1 to 4096 sectors (up to 2 MiB) before the next photo.
      sector=$((sector + sectors + 1 + (RANDOM * 32768 + RANDOM) % 4096))
    done
  } >"$manifest.tmp"
  mv "$image.tmp" "$image"
  mv "$manifest.tmp" "$manifest"
}

if [ ! -s "$image" ] || [ ! -s "$manifest" ] || [ "$(head -1 "$manifest")" != "$stamp" ] ||
   [ "$(stat -c %s "$image")" -ne $((1024 * 1024 * 1024)) ]; then
  rm -f "$image" "$manifest"
  make_image
fi
planted_count=$(grep -vc '^#' "$manifest")
grep -v '^#' "$manifest" | cut -f3 | sort -u >"$cache/planted.sha256"

# ---- measuring ---------------------------------------------------------------------------
run="$cache/run"
rm -rf "$run"
mkdir -p "$run"

measure() {  # name command... -> sets wall (s) and rss (KiB); the command's output goes to run/NAME.log
  local name="$1"; shift
  local status=0
  /usr/bin/time -f '%e %M' -o "$run/$name.time" "$@" >"$run/$name.log" 2>&1 || status=$?
  read -r wall rss <"$run/$name.time" || { wall=0; rss=0; }
  # GNU time writes "Command exited with non-zero status N" first when the command failed.
  if [ "$status" -ne 0 ]; then
    read -r wall rss < <(tail -1 "$run/$name.time")
    echo "bench_vs_photorec: $name ended with status $status; the end of its output:" >&2
    tail -5 "$run/$name.log" >&2
  fi
  return 0
}

by_kind() {  # dir -> "jpg a/b tif c/d ...": planted files of each kind found byte-exact
  local dir="$1" kind out=""
  find "$dir" -type f -print0 | xargs -0 -r sha256sum | cut -d' ' -f1 | sort -u >"$run/kind.sha256"
  for kind in jpg tif png gif; do
    local planted exact
    planted=$(grep -v '^#' "$manifest" | awk -F'\t' -v k=".$kind" 'substr($4, length($4) - 3) == k' | wc -l)
    exact=$(grep -v '^#' "$manifest" | awk -F'\t' -v k=".$kind" 'substr($4, length($4) - 3) == k { print $3 }' |
      sort -u | comm -12 - "$run/kind.sha256" | wc -l)
    out="$out $kind $exact/$planted"
  done
  echo "$out"
}

score() {  # dir -> "files exact other": files written, planted files found byte-exact, others
  local dir="$1"
  find "$dir" -type f ! -name report.xml ! -name photorec.log ! -name '*.ses' -print0 |
    xargs -0 -r sha256sum | sed 's/^\\//' | cut -d' ' -f1 | sort >"$run/got.sha256"
  local files exact other
  files=$(wc -l <"$run/got.sha256")
  exact=$(sort -u "$run/got.sha256" | comm -12 - "$cache/planted.sha256" | wc -l)
  other=$(comm -23 "$run/got.sha256" "$cache/planted.sha256" | wc -l)
  echo "$files $exact $other"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# Into the page cache, so that every run below reads from memory; the plain read is the best
# of three, so that a flush of a freshly written image or a busy moment does not flatter the
# others.
sync
cat "$image" >/dev/null
cat_wall=
for attempt in 1 2 3; do
  # (cat's output into /dev/null: measure sends a command's output into its log)
  measure cat sh -c 'exec cat "$0" >/dev/null' "$image"
  if [ -z "$cat_wall" ] || awk -v a="$wall" -v b="$cat_wall" 'BEGIN { exit !(a < b) }'; then
    cat_wall=$wall cat_rss=$rss
  fi
done

measure lumenvault "$cli" scan "$image" --recover "$run/lumenvault"
lv_wall=$wall lv_rss=$rss
read -r lv_files lv_exact lv_other <<<"$(score "$run/lumenvault")"

if [ "$have_photorec" -eq 1 ]; then
  if [ "$pr_jpg_only" -eq 1 ]; then
    pr_cmd="partition_none,fileopt,everything,disable,jpg,enable,wholespace,search"
  else
    pr_cmd="partition_none,wholespace,search"
  fi
  # photorec writes its log into the current folder and its files into recup.1, recup.2 ...
  mkdir -p "$run/photorec"
  (cd "$run" && measure photorec photorec /log /d "$run/photorec/recup" /cmd "$image" "$pr_cmd")
  read -r pr_wall pr_rss <"$run/photorec.time" || true
  [[ "$pr_wall" =~ ^[0-9.]+$ ]] || read -r pr_wall pr_rss < <(tail -1 "$run/photorec.time")
  read -r pr_files pr_exact pr_other <<<"$(score "$run/photorec")"
fi

# The same card at the end of a 4 GiB sparse image: three holes' worth of zeros before it.
sparse="$cache/sparse-4g.img"
rm -f "$sparse"
truncate -s 4G "$sparse"
dd if="$image" of="$sparse" bs=4M seek=768 conv=notrunc,sparse status=none
cat "$sparse" >/dev/null
measure sparse "$cli" scan "$sparse" --recover "$run/sparse"
sp_wall=$wall sp_rss=$rss
read -r sp_files sp_exact sp_other <<<"$(score "$run/sparse")"
rm -f "$sparse"

# ---- report ------------------------------------------------------------------------------
echo
echo "card image: $image (1 GiB, $planted_count planted pictures)"
printf '%-34s %9s %11s %7s %11s %11s\n' "" "wall s" "peak MiB" "files" "byte-exact" "no match"
printf '%-34s %9s %11s\n' "cat IMAGE > /dev/null" "$cat_wall" "$(mb "$cat_rss")"
printf '%-34s %9s %11s %7s %11s %11s\n' "lumenvault-cli scan --recover" "$lv_wall" "$(mb "$lv_rss")" \
  "$lv_files" "$lv_exact/$planted_count" "$lv_other"
if [ "$have_photorec" -eq 1 ]; then
  mode="default file types"
  [ "$pr_jpg_only" -eq 1 ] && mode="jpg only"
  printf '%-34s %9s %11s %7s %11s %11s\n' "photorec ($mode)" "$pr_wall" "$(mb "$pr_rss")" \
    "$pr_files" "$pr_exact/$planted_count" "$pr_other"
fi
echo "byte-exact by kind: lumenvault$(by_kind "$run/lumenvault")"
[ "$have_photorec" -eq 1 ] && echo "byte-exact by kind: photorec  $(by_kind "$run/photorec")"
printf '%-34s %9s %11s %7s %11s %11s\n' "lumenvault-cli, 4 GiB sparse image" "$sp_wall" "$(mb "$sp_rss")" \
  "$sp_files" "$sp_exact/$planted_count" "$sp_other"
echo
goal() {  # text met(0/1)
  if [ "$2" -eq 1 ]; then echo "  met      $1"; else echo "  NOT MET  $1"; fi
}
le() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }' && echo 1 || echo 0; }
lv_vs_cat=$(ratio "$lv_wall" "$cat_wall")
echo "goals:"
goal "scan with recovery within 3x of the plain read: ${lv_vs_cat}x" "$(le "$lv_wall" "$(awk -v c="$cat_wall" 'BEGIN { print 3 * c }')")"
if [ "$have_photorec" -eq 1 ]; then
  pr_vs_lv=$(ratio "$pr_wall" "$lv_wall")
  goal "at least 4x faster than photorec: photorec takes ${pr_vs_lv}x as long" "$(le "$(awk -v l="$lv_wall" 'BEGIN { print 4 * l }')" "$pr_wall")"
  goal "byte-exact files at least photorec's: $lv_exact against $pr_exact" "$(le "$pr_exact" "$lv_exact")"
  goal "files matching nothing no more than photorec's: $lv_other against $pr_other" "$(le "$lv_other" "$pr_other")"
fi
goal "peak memory does not grow with the card: $(mb "$lv_rss") MiB (1 GiB), $(mb "$sp_rss") MiB (4 GiB sparse)" \
  "$(le "$sp_rss" "$(awk -v r="$lv_rss" 'BEGIN { print r * 1.25 + 8192 }')")"

if [ "$keep_output" -eq 0 ]; then rm -rf "$run"; else echo "recovered files kept in $run"; fi
if [ "$clean" -eq 1 ]; then rm -rf "$cache"; fi
