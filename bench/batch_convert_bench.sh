#!/usr/bin/env bash
# One `zezido convert` call with several inputs against the same conversions run by ffmpeg in
# parallel under xargs: 8 clips of 10 s 720p30 H.264/AAC -> MP4 (H.264 + AAC) with the encoder
# settings of engine/transcode/encoder_settings.cpp (libx264 "faster", High, ABR 2.5 Mb/s with
# maxrate 2x and buffer 4x, key frame every 5 s; AAC 128 kb/s; index first). ffmpeg keeps its
# own threading (as a user running `xargs -P 8 ffmpeg` gets it); zezido shares the cores out
# among the conversions it runs at once.
# Wall time is the median of RUNS runs, the two commands alternating (A B B A ...) after one
# warm-up each; the machine's load (uptime) is printed before and after, since other work on
# the machine slows both sides but not always alike. zezido's times include everything a user
# waits for: reading, probing, converting, and probing and test-decoding every output. The peak
# memory is the largest resident set of the zezido call over the runs (as /usr/bin/time -v
# reports it).
#
#   bench/batch_convert_bench.sh           (ZEZIDO=path/to/zezido RUNS=5 CLIPS=8 BENCH_WORK=/tmp/...)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/timing.sh

ZEZIDO=${ZEZIDO:-build/release/host/zezido}
WORK=${BENCH_WORK:-/tmp/zezido-batch-bench}
RUNS=${RUNS:-5}
CLIPS=${CLIPS:-8}

bench_require batch_convert_bench ffmpeg xargs python3
bench_zezido batch_convert_bench

# ----- sources (made once, kept in $WORK): each clip its own pattern and grain ------------------
SRC=$WORK/sources
mkdir -p "$SRC"
for i in $(seq 1 "$CLIPS"); do
  clip=$SRC/clip$i.mp4
  [ -s "$clip" ] && continue
  echo "batch_convert_bench: making $clip"
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=1280x720:rate=30,hue=h=$((i * 40)),noise=alls=$((6 + i)):allf=t+u" \
    -f lavfi -i "aevalsrc=0.4*sin(2*PI*(200+$((i * 20))+30*sin(0.5*t))*t)|0.4*sin(2*PI*(330+20*cos(0.7*t))*t):s=48000" \
    -t 10 -c:v libx264 -preset medium -b:v 5M -pix_fmt yuv420p -c:a aac -b:a 160k \
    -movflags +faststart "$clip"
done

OUT=$WORK/out
rm -rf "$OUT"
mkdir -p "$OUT/z" "$OUT/f"
INPUTS=$(for i in $(seq 1 "$CLIPS"); do printf '%s ' "$SRC/clip$i.mp4"; done)

Z_CMD="$ZEZIDO convert --quiet --force --format mp4 --video-bitrate 2500k --audio-bitrate 128k \
--out-dir $OUT/z $INPUTS"
F_CMD="ls $SRC/clip*.mp4 | xargs -P $CLIPS -n 1 sh -c 'ffmpeg -hide_banner -loglevel error -nostdin \
-y -i \"\$0\" -c:v libx264 -preset faster -profile:v high -b:v 2500k -maxrate 5000k -bufsize 10000k \
-g 150 -pix_fmt yuv420p -c:a aac -b:a 128k -movflags +faststart $OUT/f/\$(basename \"\$0\")'"

echo "batch_convert_bench: $CLIPS clips of 10 s 720p30, $RUNS runs per command, median wall time, $(nproc) cores"
echo "zezido:    $Z_CMD"
echo "reference: $F_CMD"
echo "load before: $(bench_load)"
bench_alternate --shell "$RUNS" "$Z_CMD" "$F_CMD"
MEDIANS="$BENCH_MEDIAN_A $BENCH_MEDIAN_B"
echo "load after:  $(bench_load)"
[ "$(ls "$OUT/z" | wc -l)" -eq "$CLIPS" ] || { echo "batch_convert_bench: zezido wrote $(ls "$OUT/z" | wc -l) of $CLIPS outputs"; exit 1; }
# Peak memory of the whole batch (every running conversion holds its source and its output): the
# largest resident set over the zezido runs.
PEAK_KB=$(python3 -c 'import sys; print(int(float(sys.argv[1]) * 1024))' "$BENCH_PEAK_A")

python3 - "${MEDIANS% *}" "${MEDIANS#* }" "$CLIPS" "$PEAK_KB" <<'PY'
import sys
z, f, clips, peak_kb = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
target = 1.10
ratio = z / f
print("%-44s %10s %10s %7s %7s" % ("job", "zezido s", "ffmpeg s", "ratio", "target"))
print("%-44s %10.3f %10.3f %7.2f %6.2f %s" % ("%d x 10 s 720p H.264 -> MP4, one call" % clips, z, f,
      ratio, target, "ok" if ratio <= target else "MISS"))
if peak_kb:
    print("peak memory of the zezido call: %.0f MB" % (peak_kb / 1024))
PY
