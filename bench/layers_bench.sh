#!/usr/bin/env bash
# A layered export against the ffmpeg command line doing the same work: 10 s of 1080p30
# H.264/AAC with one text layer (a caption burned in for the whole clip) and one audio layer (a
# second tone mixed in at gain 1) -> 1080p MP4 with the same encoder settings as
# engine/transcode/encoder_settings.cpp (libx264 "faster", High, ABR 4 Mb/s with maxrate 2x and
# buffer 4x, key frame every 5 s; AAC 128 kb/s, 48 kHz stereo; index first). ffmpeg draws the
# text with drawtext (the same DejaVu Sans Bold the system sans-serif resolves to) and mixes
# with amix (normalize=0, so the sources add up as zezido's mix does).
# Wall time is the median of RUNS runs, alternating with the reference after one warm-up each.
#
#   bench/layers_bench.sh                 (ZEZIDO=path/to/zezido RUNS=5 BENCH_WORK=/tmp/...)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/timing.sh

ZEZIDO=${ZEZIDO:-build/release/host/zezido}
WORK=${BENCH_WORK:-/tmp/zezido-layers-bench}
RUNS=${RUNS:-5}

bench_require layers_bench ffmpeg python3 fc-match
bench_zezido layers_bench
mkdir -p "$WORK"

VIDEO_SRC=$WORK/source-10s-1080p30.mp4
TONE=$WORK/tone-10s.wav
if [ ! -s "$VIDEO_SRC" ]; then
  echo "layers_bench: making $VIDEO_SRC"
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=1920x1080:rate=30,noise=alls=10:allf=t+u" \
    -f lavfi -i "aevalsrc=0.4*sin(2*PI*(220+30*sin(0.5*t))*t)|0.4*sin(2*PI*(330+20*cos(0.7*t))*t):s=48000" \
    -t 10 -c:v libx264 -preset medium -b:v 8M -pix_fmt yuv420p -c:a aac -b:a 160k \
    -movflags +faststart "$VIDEO_SRC"
fi
if [ ! -s "$TONE" ]; then
  ffmpeg -hide_banner -loglevel error -y -f lavfi \
    -i "aevalsrc=0.3*sin(2*PI*523*t)|0.3*sin(2*PI*659*t):s=48000:d=10" -c:a pcm_s16le "$TONE"
fi
FONT=$(fc-match -f '%{file}' 'sans-serif:weight=600')

OUT=$WORK/out
mkdir -p "$OUT"
SETTINGS=$WORK/settings.json
cat >"$SETTINGS" <<JSON
{"layers": [{"kind": "audio", "file": "$TONE", "gain": 1, "mode": "mix"}]}
JSON

# The caption: 6 % of 1080 = 65 px, white with a shadow, bottom centre with 5 % padding.
Z="$ZEZIDO convert --quiet --force $VIDEO_SRC -o $OUT/z.mp4 --video-bitrate 4M --audio-bitrate 128k \
--sample-rate 48000 --text 'Layers benchmark caption' --settings $SETTINGS"
F="ffmpeg -hide_banner -loglevel error -nostdin -y -i $VIDEO_SRC -i $TONE \
-filter_complex \"[0:v]drawtext=fontfile=$FONT:text='Layers benchmark caption':fontsize=65:\
fontcolor=white:shadowcolor=black:shadowx=0:shadowy=0:x=(w-text_w)/2:y=h-54-text_h[v];\
[0:a][1:a]amix=inputs=2:duration=first:normalize=0[a]\" -map '[v]' -map '[a]' \
-c:v libx264 -preset faster -profile:v high -b:v 4M -maxrate 8M -bufsize 16M -g 150 \
-pix_fmt yuv420p -r 30 -c:a aac -b:a 128k -ar 48000 -movflags +faststart $OUT/f.mp4"

echo "layers_bench: $RUNS runs per command, median wall time"
echo "  zezido:    $Z"
echo "  reference: $F"
echo "layers_bench: load before: $(bench_load)"
bench_alternate --shell "$RUNS" "$Z" "$F"
echo "layers_bench: load after: $(bench_load)"
RATIO=$(bench_ratio "$BENCH_MEDIAN_A" "$BENCH_MEDIAN_B")
printf '%-44s %10s %10s %7s %7s\n' job "zezido s" "ffmpeg s" ratio target
printf '%-44s %10.3f %10.3f %7s %7s %s\n' "10 s 1080p30 MP4 + text layer + audio layer" \
  "$BENCH_MEDIAN_A" "$BENCH_MEDIAN_B" "$RATIO" 1.30 "$(bench_verdict "$RATIO" 1.30)"
