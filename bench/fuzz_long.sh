#!/usr/bin/env bash
# Long fuzz runs of the card parsers: every fuzz target of tests/fuzz (or those named) for
# SECONDS each, on every core, from the committed seeds and the corpus that earlier runs grew
# in build/asan/fuzz. A run goes on past a crash, a leak, a timeout or an out-of-memory; each
# leaves its input in build/asan/fuzz/tests/fuzz/artifacts/, listed at the end (exit 1 when
# there are any). Replay one with `build/asan/fuzz/bin/<target> <input>`; once the fault is
# fixed, the input belongs in the parser's gtest suite as a fixture, and its file is removed.
#   bench/fuzz_long.sh [SECONDS] [TARGET...]       600 seconds and every target by default
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
[ $# -gt 0 ] && shift
root="$PWD"
build="$root/build/asan/fuzz"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLV_FUZZ=ON \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" --parallel
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_modules fuzz_fat fuzz_exfat fuzz_partitions fuzz_diskimage fuzz_archive fuzz_saved_scans)
fi
dir="$build/tests/fuzz"
mkdir -p "$dir/artifacts" "$dir/logs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 LC_ALL=C.UTF-8
for t in "${targets[@]}"; do
  echo "== $t: $seconds s on $(nproc) workers"
  mkdir -p "$dir/corpus/$t"
  dict=()
  [ -f "tests/fuzz/dicts/$t.dict" ] && dict=(-dict="$root/tests/fuzz/dicts/$t.dict")
  # Fork mode writes its workers' logs into the current folder; the run's own output goes to
  # logs/<target>.log, of which the errors and the last status line are shown.
  (cd "$dir/logs" &&
   "$build/bin/$t" -fork="$(nproc)" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
       -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$dir/artifacts/$t-" "${dict[@]}" "$dir/corpus/$t" "$root/tests/fuzz/seeds/$t" \
       >"$t.log" 2>&1) || true
  grep -E 'ERROR:|SUMMARY:|Test unit written' "$dir/logs/$t.log" | sort | uniq -c | head -20 || true
  grep -E '^#[0-9]+: cov:' "$dir/logs/$t.log" | tail -1 || true
  echo "   corpus: $(ls "$dir/corpus/$t" | wc -l) inputs"
done
found=$(ls "$dir/artifacts" 2>/dev/null | wc -l)
echo "== inputs that failed: $found (in $dir/artifacts)"
ls -l "$dir/artifacts"
[ "$found" -eq 0 ]
