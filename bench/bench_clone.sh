#!/usr/bin/env bash
# Clone benchmark: saving a failing card into an image file, against GNU ddrescue (the
# reference for this job) and dd conv=noerror,sync, on the same simulated failing card in the
# same run; and a healthy image against dd with direct reads.
#
# The failing card is a FUSE file (tests/support/failing_card.py) over a card image of random
# bytes that fails with EIO over chosen ranges and counts the reads made and those that touched
# a bad range. For each tool it prints the bytes saved (the '+' areas of its map, or the bytes
# that match the card for dd), the reads that touched a bad area and the wall time. The tool
# and ddrescue run in turns, --rounds times, and the median of the wall-time ratios of the pairs
# is printed. Then, for a run stopped (SIGINT at a tenth of the tool's own full time, in its
# first pass, and at half) and resumed with its map, the bytes saved and the reads in bad areas
# of both runs together.
#
# Last, a healthy image cloned by the tool and by dd with direct I/O, in turns (the order turns
# each round), the clone compared byte for byte. Each run starts with the source out of the
# page cache and nothing left to write back. Two references keep the data durable, as the
# clone must before its map may claim it: dd iflag=direct oflag=direct (direct writes), and dd
# iflag=direct conv=fsync (the image flushed at the end). The goal is at least 90 % of the
# speed of both. dd iflag=direct alone, which leaves the image in the page cache, is printed
# too, for reference only. All dd runs use the clone's block size (1 MiB). Start-up and the
# final flush are fixed costs of about a tenth of a second: they weigh on a small image more
# than on a real card of gigabytes.
#
#   bench/bench_clone.sh [--cli PATH] [--size MIB] [--healthy MIB] [--rounds N] [--work DIR]
#     --cli PATH     the tool (default build/bin/lumenvault-cli, a release build)
#     --size MIB     the failing card's size (default 256)
#     --healthy MIB  the healthy image's size (default 1024)
#     --rounds N     rounds of each comparison (default 3)
#     --work DIR     where the images go (default build/bench-clone, removed at the end)
#
# Needs root (FUSE), python3-fusepy and fuse3, gddrescue (ddrescue), coreutils.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=build/bin/lumenvault-cli
size_mib=256
healthy_mib=1024
rounds=3
work=build/bench-clone
while [[ $# -gt 0 ]]; do
  case $1 in
    --cli) cli=$2; shift 2 ;;
    --size) size_mib=$2; shift 2 ;;
    --healthy) healthy_mib=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
cli=$(realpath "$cli")
command -v ddrescue >/dev/null || { echo "ddrescue (gddrescue) is not installed" >&2; exit 1; }
mkdir -p "$work"
work=$(realpath "$work")
mnt=$work/mnt
fuse_pid=""
cleanup() {
  if [[ -n $fuse_pid ]]; then umount "$mnt" 2>/dev/null || true; wait "$fuse_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

size=$((size_mib << 20))
head -c "$size" /dev/urandom >"$work/card.raw"
# Bad areas: a lone sector, short stretches, a 64 KiB one across a MiB boundary, and a large one
# of 4 MiB, spread over the card.
bad="$((size / 8 + 4096)):512,$((size / 5)):20480,$((size * 3 / 8 - 32768)):65536,$((size / 2)):4194304"
bad+=",$((size * 5 / 8 + 7 * 512)):1536,$((size * 3 / 4)):262144,$((size * 7 / 8 + 100000)):131072"
echo "card: $size_mib MiB of random bytes, bad areas (start:length) $bad"

mount_card() {
  mkdir -p "$mnt"
  /usr/bin/python3 tests/support/failing_card.py "$work/card.raw" "$mnt" --bad "$bad" >/dev/null 2>&1 &
  fuse_pid=$!
  for _ in $(seq 100); do [[ -e $mnt/card ]] && return; sleep 0.05; done
  echo "the FUSE card did not mount" >&2; exit 1
}
unmount_card() { umount "$mnt"; wait "$fuse_pid" 2>/dev/null || true; fuse_pid=""; }
stat_of() { sed -n "s/^$1 //p" "$mnt/stats"; }

# Bytes marked copied ('+') in a ddrescue-format map.
saved_by_map() {
  python3 - "$1" <<'PY'
import sys
lines = [l.split() for l in open(sys.argv[1]) if l.strip() and not l.startswith('#')]
print(sum(int(p[1], 0) for p in lines[1:] if len(p) == 3 and p[2] == '+'))
PY
}
# Bytes of an image equal to the card, in 512-byte sectors (for dd, which has no map).
saved_by_compare() {
  python3 - "$work/card.raw" "$1" <<'PY'
import sys
a, b = open(sys.argv[1], 'rb'), open(sys.argv[2], 'rb')
n = 0
while True:
    x, y = a.read(1 << 20), b.read(1 << 20)
    if not x: break
    for i in range(0, len(x), 512):
        if x[i:i+512] == y[i:i+512]: n += len(x[i:i+512])
print(n)
PY
}
now() { date +%s.%N; }

# run NAME COMMAND... : one full run on a fresh mount; prints its figures, leaves TIME.
declare -A full_time
run_tool() {
  local name=$1 image=$2 map=$3
  shift 3
  rm -f "$image" "$map"
  mount_card
  local r0 f0 t0 t1
  r0=$(stat_of reads); f0=$(stat_of failed); t0=$(now)
  "$@" >/dev/null 2>&1 || true
  t1=$(now)
  local reads=$(( $(stat_of reads) - r0 )) failed=$(( $(stat_of failed) - f0 ))
  unmount_card
  local saved
  if [[ -n $map ]]; then saved=$(saved_by_map "$map"); else saved=$(saved_by_compare "$image"); fi
  full_time[$name]=$(echo "$t1 - $t0" | bc)
  full_bad[$name]=$failed
  printf '%-16s saved %12d bytes  reads %6d  reads in bad areas %6d  wall %7.2f s\n' "$name" "$saved" "$reads" \
    "$failed" "${full_time[$name]}"
}

# stop_and_resume FRACTION NAME IMAGE MAP COMMAND... : SIGINT at FRACTION of the full time, then the
# same command again. Reads in bad areas are counted for both runs together, to set beside one
# run straight through.
declare -A full_bad
stop_and_resume() {
  local fraction=$1 name=$2 image=$3 map=$4
  shift 4
  rm -f "$image" "$map"
  mount_card
  local stop
  stop=$(echo "${full_time[$name]} * $fraction" | bc -l)
  local f0=$(stat_of failed)
  timeout -s INT "$stop" "$@" >/dev/null 2>&1 || true
  local first
  first=$(saved_by_map "$map")
  local f1=$(stat_of failed)
  "$@" >/dev/null 2>&1 || true
  local f2=$(stat_of failed)
  unmount_card
  printf '%-16s stopped at %5.2f s: %12d bytes saved; resumed: %12d bytes; reads in bad areas %5d + %5d = %5d (straight through %d)\n' \
    "$name" "$stop" "$first" "$(saved_by_map "$map")" $((f1 - f0)) $((f2 - f1)) $((f2 - f0)) "${full_bad[$name]}"
}

# The middle value of numbers, one per line.
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo
echo "== failing card, $rounds rounds in turns"
ratios=""
for round in $(seq "$rounds"); do
  run_tool lumenvault "$work/lv.img" "$work/lv.img.map" "$cli" clone "$mnt/card" "$work/lv.img"
  run_tool ddrescue "$work/dr.img" "$work/dr.map" ddrescue -d "$mnt/card" "$work/dr.img" "$work/dr.map"
  ratios+="$(echo "${full_time[lumenvault]} / ${full_time[ddrescue]}" | bc -l)"$'\n'
done
run_tool "dd noerror" "$work/dd.img" "" dd if="$mnt/card" of="$work/dd.img" bs=64K conv=noerror,sync
printf 'wall time of lumenvault against ddrescue: %.2fx (median of %d pairs; goal: at most 1.2x)\n' \
  "$(printf '%s' "$ratios" | median)" "$rounds"
echo
# Early (in the first pass, as a pulled card or Ctrl-C would stop it) and half-way.
for fraction in 0.1 0.5; do
  echo "== stopped at $fraction of the full time and resumed"
  stop_and_resume "$fraction" lumenvault "$work/lv.img" "$work/lv.img.map" "$cli" clone "$mnt/card" "$work/lv.img"
  stop_and_resume "$fraction" ddrescue "$work/dr.img" "$work/dr.map" ddrescue -d "$mnt/card" "$work/dr.img" \
    "$work/dr.map"
done
echo
echo "== healthy image of $healthy_mib MiB, $rounds rounds (busy machines: compare the ratios, not the seconds)"
rm -f "$work/card.raw"
head -c "$((healthy_mib << 20))" /dev/urandom >"$work/healthy.raw"
# Nothing left to write back, and the source out of the page cache (both tools read it
# directly, but a cached or dirty source would still change what the disk has to do).
settle() {
  sync
  python3 -c 'import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)' \
    "$work/healthy.raw"
}
# timed NAME COMMAND... : the wall time of one run after settle, into last[NAME], summed into
# times[NAME].
declare -A times=([lv]=0 [dd_direct]=0 [dd_fsync]=0 [dd_cached]=0)
declare -A last
timed() {
  local name=$1
  shift
  rm -f "$work/h.img" "$work/h.img.map"
  settle
  local t0 t1
  t0=$(now); "$@" >/dev/null 2>&1; t1=$(now)
  last[$name]=$(echo "$t1 - $t0" | bc)
  times[$name]=$(echo "${times[$name]} + ${last[$name]}" | bc)
  if [[ $name == lv ]] && ! cmp -s "$work/healthy.raw" "$work/h.img"; then
    echo "the clone differs from the card"
    exit 1
  fi
}
src=$work/healthy.raw
for round in $(seq "$rounds"); do
  order=(lv dd_direct dd_fsync dd_cached)
  if ((round % 2 == 0)); then order=(dd_cached dd_fsync dd_direct lv); fi
  for name in "${order[@]}"; do
    case $name in
      lv) timed lv "$cli" clone "$src" "$work/h.img" ;;
      dd_direct) timed dd_direct dd if="$src" of="$work/h.img" bs=1M iflag=direct oflag=direct status=none ;;
      dd_fsync) timed dd_fsync dd if="$src" of="$work/h.img" bs=1M iflag=direct conv=fsync status=none ;;
      dd_cached) timed dd_cached dd if="$src" of="$work/h.img" bs=1M iflag=direct status=none ;;
    esac
  done
  printf 'round %d: lumenvault %6.2f s   dd iflag=direct oflag=direct %6.2f s   dd iflag=direct conv=fsync %6.2f s   dd iflag=direct %6.2f s\n' \
    "$round" "${last[lv]}" "${last[dd_direct]}" "${last[dd_fsync]}" "${last[dd_cached]}"
done
rm -f "$work/h.img" "$work/h.img.map"
speed() { echo "100 * ${times[$1]} / ${times[lv]}" | bc -l; }
echo "speed of lumenvault (byte-identical clone, map written after a data sync) as a share of dd's:"
printf '  against dd iflag=direct oflag=direct (direct I/O both ways):   %4.0f %% (goal: at least 90 %%)\n' "$(speed dd_direct)"
printf '  against dd iflag=direct conv=fsync (direct reads, one flush):  %4.0f %% (goal: at least 90 %%)\n' "$(speed dd_fsync)"
printf '  against dd iflag=direct (image left in the page cache; not durable, for reference): %4.0f %%\n' "$(speed dd_cached)"
