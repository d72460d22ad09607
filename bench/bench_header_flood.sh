#!/usr/bin/env bash
# Header floods: card images whose every sector holds the start of a JPEG (JFIF header, a
# 65535 x 65535 frame, a scan header) and none an end marker, as a damaged or hostile card
# may. Each candidate must end where the next one starts, so scan time and output grow with
# the image, not with the square of the number of starts.
#
# For 1,000, 20,000 and 65,536 starts (512 KiB, 10 MB and 32 MiB images) prints: the time of
# a plain read of the image (cat, the reference), the time of
# 'lumenvault-cli scan IMAGE --recover OUT', the files and bytes written beside the image
# size, the tool's exit status, and time per start (flat when the run is linear).
#
#   bench/bench_header_flood.sh [--cli PATH] [--work DIR]
#     --cli PATH   the tool to time (default build/bin/lumenvault-cli)
#     --work DIR   where images and output go (default build/bench-flood, removed at the end)
set -euo pipefail
export LC_ALL=C

root="$(cd "$(dirname "$0")/.." && pwd)"
cli="$root/build/bin/lumenvault-cli"
work="$root/build/bench-flood"
while [ $# -gt 0 ]; do
  case "$1" in
    --cli) cli="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench_header_flood: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
if [ ! -x "$cli" ]; then
  echo "bench_header_flood: no tool at $cli (build it: ./run --cli --version)" >&2
  exit 1
fi
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# One sector: SOI, APP0 "JFIF", SOF0 65535 x 65535 with one component, SOS, then zeros.
sector="$work/sector"
{
  printf '\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00'
  printf '\xff\xc0\x00\x0b\x08\xff\xff\xff\xff\x01\x01\x11\x00'
  printf '\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00'
} > "$sector"
head -c $((512 - $(stat -c %s "$sector"))) /dev/zero >> "$sector"
# 65,536 sectors by doubling; the smaller images are its beginning.
cp "$sector" "$work/all"
for _ in $(seq 16); do cat "$work/all" "$work/all" > "$work/all2"; mv "$work/all2" "$work/all"; done

now() { date +%s.%N; }
printf '%8s %10s %9s %9s %8s %12s %12s %6s %9s\n' starts image-MB cat-s scan-s ratio files out-bytes exit us/start
for n in 1000 20000 65536; do
  img="$work/flood-$n.img"
  head -c $((n * 512)) "$work/all" > "$img"
  cat "$img" > /dev/null
  t0=$(now); cat "$img" > /dev/null; t1=$(now)
  out="$work/out-$n"
  s0=$(now)
  set +e
  "$cli" scan "$img" --recover "$out" > "$work/stdout" 2> "$work/stderr"
  status=$?
  set -e
  s1=$(now)
  files=$(find "$out" -type f 2>/dev/null | wc -l)
  bytes=$(du -sb --apparent-size "$out" 2>/dev/null | cut -f1)
  bytes=${bytes:-0}
  awk -v n="$n" -v size=$((n * 512)) -v c0="$t0" -v c1="$t1" -v s0="$s0" -v s1="$s1" \
      -v files="$files" -v bytes="$bytes" -v st="$status" 'BEGIN {
    c = c1 - c0; s = s1 - s0; if (c <= 0) c = 1e-6;
    printf "%8d %10.1f %9.3f %9.3f %7.0fx %12d %12d %6d %9.1f\n", n, size / 1048576, c, s, s / c,
           files, bytes, st, s * 1e6 / n }'
  rm -rf "$out" "$img"
done
echo "out-bytes includes folders; it must stay near the image size (never N^2 x 256 bytes)."
