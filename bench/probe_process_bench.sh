#!/usr/bin/env bash
# `zezido probe FILE` against `ffprobe -show_streams -show_format FILE` as a user runs them: whole
# processes (start-up, reading, probing, printing), on ~94 MB of 1080p30 H.264/AAC in MP4 (index
# at the end, as cameras and ffmpeg write it) and the same streams remuxed to Matroska (no sample
# index: zezido demuxes every packet for its statistics). Runs alternate between the two commands
# (A B B A ...) after one warm-up each; wall times are medians of RUNS runs, peak memory is the
# largest resident set of each command (getrusage). `zezido --help` alone shows the start-up
# share.
#
#   bench/probe_process_bench.sh            (ZEZIDO=path/to/zezido RUNS=15 BENCH_WORK=/tmp/...)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/timing.sh

ZEZIDO=${ZEZIDO:-build/release/host/zezido}
WORK=${BENCH_WORK:-/tmp/zezido-probe-bench}
RUNS=${RUNS:-15}

bench_require probe_process_bench ffmpeg ffprobe python3
bench_zezido probe_process_bench
mkdir -p "$WORK"

MP4=$WORK/source-1080p30-94mb.mp4
MKV=$WORK/source-1080p30-94mb.mkv
if [ ! -s "$MP4" ]; then
  echo "probe_process_bench: making $MP4"
  # 50 s of a moving test pattern with grain at 14.8 Mb/s (1,500 video packets) and AAC 128 kb/s.
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=1920x1080:rate=30" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -t 50 -vf "noise=alls=20:allf=t" -c:v libx264 -preset ultrafast -b:v 14.8M -maxrate 14.8M \
    -bufsize 30M -pix_fmt yuv420p -c:a aac -b:a 128k "$MP4"
fi
if [ ! -s "$MKV" ]; then
  ffmpeg -hide_banner -loglevel error -y -i "$MP4" -c copy "$MKV"
fi

echo "load before: $(bench_load)"
bench_alternate "$RUNS" "$ZEZIDO --help" "ffmpeg -version"
printf 'start-up: %s --help   median %.1f ms   peak RSS %.1f MB\n' "$ZEZIDO" \
  "$(python3 -c 'import sys; print(float(sys.argv[1]) * 1000)' "$BENCH_MEDIAN_A")" "$BENCH_PEAK_A"
for path in "$MP4" "$MKV"; do
  label=MP4
  [ "${path##*.}" = mkv ] && label=Matroska
  ours="$ZEZIDO probe $path"
  theirs="ffprobe -show_streams -show_format $path"
  bench_alternate --no-stderr "$RUNS" "$ours" "$theirs"
  python3 - "$label" "$path" "$ours" "$theirs" "$RUNS" "$BENCH_MEDIAN_A" "$BENCH_MEDIAN_B" \
    "$BENCH_PEAK_A" "$BENCH_PEAK_B" <<'PY'
import os, sys
label, path, ours, theirs, runs = sys.argv[1:6]
a, b, pa, pb = map(float, sys.argv[6:10])
print(f"\n{label} ({os.path.getsize(path) / 1e6:.1f} MB), median of {runs} alternating runs")
print(f"  {ours}\n      {a * 1000:8.1f} ms   peak RSS {pa:6.1f} MB")
print(f"  {theirs}\n      {b * 1000:8.1f} ms   peak RSS {pb:6.1f} MB")
print(f"  time ratio {a / b:.2f}x (target <= 1.2x)   peak RSS difference "
      f"{pa - pb:+.1f} MB (target <= +30 MB)")
PY
done
echo "load after: $(bench_load)"
