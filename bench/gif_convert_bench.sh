#!/usr/bin/env bash
# zezido convert against the ffmpeg command line on an animated GIF from video, whole processes:
#   5 s of 1080p30 H.264 (libx264 defaults: a key frame every 250 frames at most, B-frames)
#   -> 480 px wide GIF at 15 frames per second
# Wall time is the median of RUNS runs (alternating with the reference, one warm-up each). Also
# prints each GIF's SSIM against the source at the same size and frame times (ffmpeg's ssim
# filter), so that a faster GIF is not a worse one.
#
#   bench/gif_convert_bench.sh          (ZEZIDO=path/to/zezido RUNS=7 BENCH_WORK=/tmp/...)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/timing.sh

ZEZIDO=${ZEZIDO:-build/release/host/zezido}
WORK=${BENCH_WORK:-/tmp/zezido-gif-convert-bench}
RUNS=${RUNS:-7}

bench_require gif_convert_bench ffmpeg ffprobe python3
bench_zezido gif_convert_bench
mkdir -p "$WORK/out"

SRC=$WORK/source-1080p30-5s.mp4
if [ ! -s "$SRC" ]; then
  echo "gif_convert_bench: making $SRC"
  # A moving test pattern with film-like grain, encoded with libx264's default GOP (keyint 250).
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=1920x1080:rate=30,noise=alls=10:allf=t+u" \
    -t 5 -c:v libx264 -preset medium -b:v 8M -pix_fmt yuv420p -movflags +faststart "$SRC"
fi

SETTINGS=$WORK/gif-15fps.json
echo '{"gifFps": 15}' >"$SETTINGS"
Z_OUT=$WORK/out/z.gif
F_OUT=$WORK/out/f.gif
Z_CMD="$ZEZIDO convert --quiet --force $SRC -o $Z_OUT --format gif --width 480 --settings $SETTINGS"
F_CMD="ffmpeg -hide_banner -loglevel error -nostdin -y -i $SRC -vf fps=15,scale=480:-1 $F_OUT"
echo "gif_convert_bench: $RUNS runs per command, median wall time; load before: $(bench_load)"
echo "  zezido: $Z_CMD"
echo "  ffmpeg: $F_CMD"
bench_alternate "$RUNS" "$Z_CMD" "$F_CMD"
echo "gif_convert_bench: load after: $(bench_load)"
RATIO=$(bench_ratio "$BENCH_MEDIAN_A" "$BENCH_MEDIAN_B")
printf '%-44s %10s %10s %7s %7s\n' job "zezido s" "ffmpeg s" ratio target
printf '%-44s %10.3f %10.3f %7s %7.2f %s\n' "5 s 1080p30 H.264 -> 480w GIF 15 fps" "$BENCH_MEDIAN_A" \
  "$BENCH_MEDIAN_B" "$RATIO" 1.0 "$(bench_verdict "$RATIO" 1.0)"

# SSIM of a GIF against the source scaled to its size, frame for frame at 15 fps.
ssim() {
  local size
  size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 "$1")
  ffmpeg -hide_banner -nostdin -i "$1" -i "$SRC" -lavfi \
    "[0:v]fps=15,format=yuv444p[a];[1:v]fps=15,scale=${size/x/:}:flags=bicubic,format=yuv444p[b];[a][b]ssim" \
    -f null - 2>&1 | sed -n 's/.*SSIM \(.*\)/\1/p' | tail -n1
}
echo "SSIM against the source: zezido $(ssim "$Z_OUT")"
echo "                         ffmpeg $(ssim "$F_OUT")"
