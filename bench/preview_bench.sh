#!/usr/bin/env bash
# zezido preview (the measured preview the window shows before exporting) against the reference
# command line doing the one encode a user would compare it with, whole processes:
#   1. a 30 s 1080p30 H.264/AAC source exported as 1280 wide MP4 (2.5 Mb/s video, 128 kb/s AAC),
#      previewed at 15 s: zezido encodes the 2 s section 15-17 s, measures two more 0.75 s
#      sections at the trim start and end for the size estimate, and writes the source and output
#      frames as PNG. The reference is the ffmpeg command line encoding the same 2 s section with
#      the same settings as engine/transcode/encoder_settings.cpp (libx264 "faster", High, ABR
#      with maxrate 2x and buffer 4x, key frame every 5 s; AAC 128 kb/s; index first).
#   2. a 12 MP camera JPEG previewed as WebP at quality 75: zezido encodes the picture in the
#      codec worker, decodes the WebP again and writes it as the output PNG; the reference is
#      `cwebp -q 75` on the same photo.
# Wall time is the median of RUNS runs, the two commands alternating (A B B A ...) after one
# warm-up each. The load is printed before and after; both command lines are printed.
#
#   bench/preview_bench.sh      (ZEZIDO=path/to/zezido RUNS=7 BENCH_WORK=/tmp/...)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/timing.sh

ZEZIDO=${ZEZIDO:-build/release/host/zezido}
WORK=${BENCH_WORK:-/tmp/zezido-preview-bench}
RUNS=${RUNS:-7}
MEDIA=${ZEZIDO_SHARED_MEDIA:-../shared/media}

bench_require preview_bench ffmpeg cwebp python3
bench_zezido preview_bench
mkdir -p "$WORK/out"

VIDEO_SRC=$WORK/source-1080p30.mp4
if [ ! -s "$VIDEO_SRC" ]; then
  echo "preview_bench: making $VIDEO_SRC"
  # A moving test pattern with film-like grain, so that the encoders work as on camera footage.
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=1920x1080:rate=30,noise=alls=10:allf=t+u" \
    -f lavfi -i "aevalsrc=0.4*sin(2*PI*(220+30*sin(0.5*t))*t)|0.4*sin(2*PI*(330+20*cos(0.7*t))*t):s=48000" \
    -t 30 -c:v libx264 -preset medium -b:v 8M -pix_fmt yuv420p -c:a aac -b:a 160k \
    -movflags +faststart "$VIDEO_SRC"
fi
PHOTO=$WORK/photo-12mp.jpg
bench_photo preview_bench "$PHOTO" "$MEDIA"

OUT=$WORK/out
FF="ffmpeg -hide_banner -loglevel error -nostdin -y"
VIDEO_Z="$ZEZIDO preview $VIDEO_SRC --format mp4 --width 1280 --video-bitrate 2500k \
--audio-bitrate 128k --position 15 -o $OUT/video"
VIDEO_F="$FF -ss 15 -i $VIDEO_SRC -t 2 -vf scale=1280:-2:flags=bicubic -c:v libx264 -preset faster \
-profile:v high -b:v 2500k -maxrate 5000k -bufsize 10000k -g 150 -pix_fmt yuv420p -c:a aac \
-b:a 128k -movflags +faststart $OUT/f-section.mp4"
WEBP_Z="$ZEZIDO preview $PHOTO --format webp --quality 75 -o $OUT/webp"
WEBP_R="cwebp -quiet -q 75 $PHOTO -o $OUT/r.webp"

echo "preview_bench: $RUNS runs per command, median wall time; load before: $(bench_load)"
ROWS=()
for job in video webp; do
  if [ $job = video ]; then
    z=$VIDEO_Z; r=$VIDEO_F; name="1080p H.264 -> 720p MP4 at 15 s"; target=1.30
  else
    z=$WEBP_Z; r=$WEBP_R; name="12 MP JPEG -> WebP q75"; target=1.20
  fi
  echo "  zezido:    $z"
  echo "  reference: $r"
  bench_alternate "$RUNS" "$z" "$r"
  ROWS+=("$name|$BENCH_MEDIAN_A|$BENCH_MEDIAN_B|$target")
done
echo "preview_bench: load after: $(bench_load)"

echo "zezido preview of the video (what it printed):"
$VIDEO_Z | sed 's/^/  /'
printf '%-34s %9s %9s %7s   %s\n' job "zezido s" "ref s" ratio "target (ratio x ref + 0.1 s)"
for row in "${ROWS[@]}"; do
  IFS='|' read -r name z r target <<<"$row"
  ratio=$(bench_ratio "$z" "$r")
  verdict=$(python3 -c 'import sys; z,r,t=map(float,sys.argv[1:]); print("ok" if z <= t*r+0.1 else "MISS")' "$z" "$r" "$target")
  printf '%-34s %9.3f %9.3f %7s   <= %s x ref + 0.1 s %s\n' "$name" "$z" "$r" "$ratio" "$target" "$verdict"
done
