#!/usr/bin/env bash
# `zezido join` against the ffmpeg command line doing the same work: three 20 s 720p30 H.264/AAC
# clips joined into one 60 s MP4, re-encoded with the encoder settings of
# engine/transcode/encoder_settings.cpp (libx264 "faster", High, ABR at the join's default
# bitrate for 1280 x 720, 3 Mb/s, with maxrate 2x and buffer 4x, key frame every 5 s; AAC
# 128 kb/s, 48 kHz stereo; index first). ffmpeg joins with the concat filter.
# Wall time is the median of RUNS runs, alternating with the reference after one warm-up each.
#
#   bench/join_bench.sh                   (ZEZIDO=path/to/zezido RUNS=5 BENCH_WORK=/tmp/...)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/timing.sh

ZEZIDO=${ZEZIDO:-build/release/host/zezido}
WORK=${BENCH_WORK:-/tmp/zezido-join-bench}
RUNS=${RUNS:-5}

bench_require join_bench ffmpeg python3
bench_zezido join_bench
mkdir -p "$WORK"

SOURCES=()
for i in 1 2 3; do
  SRC=$WORK/clip$i-20s-720p30.mp4
  if [ ! -s "$SRC" ]; then
    echo "join_bench: making $SRC"
    ffmpeg -hide_banner -loglevel error -y \
      -f lavfi -i "testsrc2=size=1280x720:rate=30,hue=h=$((i * 100)),noise=alls=8:allf=t+u" \
      -f lavfi -i "aevalsrc=0.3*sin(2*PI*(200+$i*110)*t)|0.3*sin(2*PI*(260+$i*90)*t):s=48000" \
      -t 20 -c:v libx264 -preset medium -b:v 4M -pix_fmt yuv420p -c:a aac -b:a 160k \
      -movflags +faststart "$SRC"
  fi
  SOURCES+=("$SRC")
done

OUT=$WORK/out
mkdir -p "$OUT"
Z="$ZEZIDO join --quiet --force ${SOURCES[*]} -o $OUT/z.mp4"
F="ffmpeg -hide_banner -loglevel error -nostdin -y -i ${SOURCES[0]} -i ${SOURCES[1]} -i ${SOURCES[2]} \
-filter_complex [0:v][0:a][1:v][1:a][2:v][2:a]concat=n=3:v=1:a=1[v][a] -map [v] -map [a] \
-c:v libx264 -preset faster -profile:v high -b:v 3M -maxrate 6M -bufsize 12M -g 150 \
-pix_fmt yuv420p -r 30 -c:a aac -b:a 128k -ar 48000 -ac 2 -movflags +faststart $OUT/f.mp4"

echo "join_bench: $RUNS runs per command, median wall time"
echo "  zezido:    $Z"
echo "  reference: $F"
echo "join_bench: load before: $(bench_load)"
bench_alternate "$RUNS" "$Z" "$F"
echo "join_bench: load after: $(bench_load)"
RATIO=$(bench_ratio "$BENCH_MEDIAN_A" "$BENCH_MEDIAN_B")
printf '%-44s %10s %10s %7s %7s\n' job "zezido s" "ffmpeg s" ratio target
printf '%-44s %10.3f %10.3f %7s %7s %s\n' "join 3 x 20 s 720p30 clips into one MP4" \
  "$BENCH_MEDIAN_A" "$BENCH_MEDIAN_B" "$RATIO" 1.10 "$(bench_verdict "$RATIO" 1.10)"
