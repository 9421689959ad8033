#!/usr/bin/env bash
# zezido convert against the reference encoders on a 12 MP camera JPEG, whole processes:
#   1. -> WebP at quality 75 against `cwebp -q 75` (libwebp's defaults; zezido also sets exact
#      mode, which keeps the colour under transparent pixels and changes nothing in an opaque
#      photo);
#   2. -> AVIF at quality 75 against `avifenc` with the same encoder settings: libaom, speed 8,
#      8-bit 4:2:0, colour quantizer 16 (libavif's mapping of quality 75), lossless alpha, one
#      thread.
# zezido's times include everything a user waits for: start-up, reading and sniffing the file,
# starting the codec worker, decoding the JPEG and encoding it. An upright YCbCr JPEG goes to the
# AV1 encoder as its own planes (denser chroma averaged to 4:2:0): for a 4:2:0 photo the encoder
# gets what avifenc gives it. The quality of both AVIF outputs against the photo (SSIM and PSNR
# by ffmpeg on the RGB planes) is printed when avifdec and ffmpeg are there. Wall times are
# medians of RUNS runs, the two commands alternating (A B B A ...) after one warm-up each; peak
# memory is the largest resident set of each command's process tree (the codec worker included),
# as /usr/bin/time -v reports it. The load is printed before and after.
#
# Then the same two exports once more, each with its codec worker started as the small
# zezido-worker and as zezido itself, alternating, to show what a worker's start-up costs.
#
# The photo: the shared 4272 x 2848 sunset (sunset_by_Aitzol_Berasategi.jpg, CC-BY-4.0, see
# the shared media's LICENSES.md) when it is there, otherwise a 4000 x 3000 test pattern with
# grain made by ffmpeg.
#
#   bench/still_convert_bench.sh      (ZEZIDO=path/to/zezido RUNS=7 BENCH_WORK=/tmp/...)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/timing.sh

ZEZIDO=${ZEZIDO:-build/release/host/zezido}
WORK=${BENCH_WORK:-/tmp/zezido-still-bench}
RUNS=${RUNS:-7}
MEDIA=${ZEZIDO_SHARED_MEDIA:-../shared/media}

bench_require still_convert_bench cwebp avifenc python3
bench_zezido still_convert_bench
mkdir -p "$WORK/out"

PHOTO=$WORK/photo-12mp.jpg
bench_photo still_convert_bench "$PHOTO" "$MEDIA"

OUT=$WORK/out
WEBP_Z="$ZEZIDO convert --quiet --force $PHOTO -o $OUT/z.webp --quality 75"
WEBP_R="cwebp -quiet -q 75 $PHOTO -o $OUT/r.webp"
AVIF_Z="$ZEZIDO convert --quiet --force $PHOTO -o $OUT/z.avif --quality 75"
AVIF_R="avifenc -c aom -s 8 -d 8 -y 420 --min 16 --max 16 --minalpha 0 --maxalpha 0 -j 1 $PHOTO $OUT/r.avif"

echo "still_convert_bench: $RUNS runs per command, median wall time; load before: $(bench_load)"
ROWS=()
for job in webp avif; do
  if [ $job = webp ]; then z=$WEBP_Z; r=$WEBP_R; name="12 MP JPEG -> WebP q75"; else
    z=$AVIF_Z; r=$AVIF_R; name="12 MP JPEG -> AVIF q75 (speed 8)"; fi
  echo "  zezido:    $z"
  echo "  reference: $r"
  bench_alternate "$RUNS" "$z" "$r"
  ROWS+=("$name|$BENCH_MEDIAN_A|$BENCH_MEDIAN_B|$BENCH_PEAK_A|$BENCH_PEAK_B")
done
echo "still_convert_bench: load after: $(bench_load)"

printf '%-34s %9s %9s %7s %7s   %11s %9s %s\n' job "zezido s" "ref s" ratio target "zezido MB" "ref MB" "memory target"
for row in "${ROWS[@]}"; do
  IFS='|' read -r name z r zp rp <<<"$row"
  ratio=$(bench_ratio "$z" "$r")
  limit=$(python3 -c 'import sys; print("%.0f" % (float(sys.argv[1]) + 30))' "$rp")
  printf '%-34s %9.3f %9.3f %7s %7s %s %9.0f %9.0f <= %s MB %s\n' "$name" "$z" "$r" "$ratio" 1.10 \
    "$(bench_verdict "$ratio" 1.10)" "$zp" "$rp" "$limit" \
    "$(python3 -c 'import sys; print("ok" if float(sys.argv[1]) <= float(sys.argv[2]) + 30 else "MISS")' "$zp" "$rp")"
done

# What the small worker program saves: the same exports with zezido-worker beside zezido (A)
# and with a copy of zezido alone in a folder (B), whose codec worker is then zezido itself
# started again with its window and toolkit libraries. WORKER_COMPARE=0 leaves this out.
WORKER=$(dirname "$ZEZIDO")/zezido-worker
if [ "${WORKER_COMPARE:-1}" != 0 ] && [ -x "$WORKER" ]; then
  mkdir -p "$WORK/alone"
  cp "$ZEZIDO" "$WORK/alone/zezido"
  echo "still_convert_bench: worker start-up, zezido-worker (A) against zezido itself (B);" \
    "load before: $(bench_load)"
  printf '%-34s %9s %9s %9s\n' job "worker s" "self s" saved
  for job in webp avif; do
    z=${WEBP_Z}; name="12 MP JPEG -> WebP q75"
    [ $job = avif ] && { z=${AVIF_Z}; name="12 MP JPEG -> AVIF q75 (speed 8)"; }
    bench_alternate "$RUNS" "$z" "$WORK/alone/zezido ${z#"$ZEZIDO" }"
    printf '%-34s %9.3f %9.3f %8.0fms\n' "$name" "$BENCH_MEDIAN_A" "$BENCH_MEDIAN_B" \
      "$(python3 -c 'import sys; print((float(sys.argv[2]) - float(sys.argv[1])) * 1000)' \
        "$BENCH_MEDIAN_A" "$BENCH_MEDIAN_B")"
  done
  echo "still_convert_bench: load after: $(bench_load); libraries loaded by a worker start:" \
    "zezido-worker $(ldd "$WORKER" | wc -l), zezido $(ldd "$ZEZIDO" | wc -l)"
fi

# The AVIF outputs' quality against the photo as decoded (RGB planes).
if command -v avifdec >/dev/null && command -v ffmpeg >/dev/null; then
  for side in z r; do
    avifdec -j 2 "$OUT/$side.avif" "$OUT/$side-avif.png" >/dev/null 2>&1 || continue
    ssim=$(ffmpeg -hide_banner -nostdin -i "$OUT/$side-avif.png" -i "$PHOTO" \
      -lavfi "[0:v]format=gbrp[a];[1:v]format=gbrp[b];[a][b]ssim" -f null - 2>&1 | grep -o 'All:[0-9.]*')
    psnr=$(ffmpeg -hide_banner -nostdin -i "$OUT/$side-avif.png" -i "$PHOTO" \
      -lavfi "[0:v]format=gbrp[a];[1:v]format=gbrp[b];[a][b]psnr" -f null - 2>&1 | grep -o 'average:[0-9.]*')
    name=zezido; [ $side = r ] && name=avifenc
    printf 'AVIF %-8s %8d bytes  SSIM %s  PSNR %s dB\n' "$name" "$(stat -c %s "$OUT/$side.avif")" \
      "${ssim#All:}" "${psnr#average:}"
  done
fi
