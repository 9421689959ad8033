#!/usr/bin/env bash
# The assistant's size-limit search on a 12 MP camera JPEG, whole processes:
#   zezido ask PHOTO "under LIMIT as webp"   (renders the photo once, then test-encodes it at
#                                             95, 85, 75, ... until one encode is under LIMIT)
# against cwebp run once per quality that the search tried, one process after another, at the
# same qualities on the same photo (what a script doing the same search with cwebp would run).
# Reported: the number of test encodes (target: at most 7) and the median wall times (target:
# zezido at most 1.1 x the cwebp chain). Times are medians of RUNS runs, the two commands
# alternating (A B B A ...) after one warm-up each; the load is printed before and after.
#
# The photo: the shared 4272 x 2848 sunset (sunset_by_Aitzol_Berasategi.jpg, CC-BY-4.0, see the
# shared media's LICENSES.md) when it is there, otherwise a 4000 x 3000 test pattern with grain.
#
#   bench/assistant_search_bench.sh   (ZEZIDO=path/to/zezido RUNS=7 LIMIT="700 KB" BENCH_WORK=...)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/timing.sh

ZEZIDO=${ZEZIDO:-build/release/host/zezido}
WORK=${BENCH_WORK:-/tmp/zezido-assistant-bench}
RUNS=${RUNS:-7}
LIMIT=${LIMIT:-700 KB}
MEDIA=${ZEZIDO_SHARED_MEDIA:-../shared/media}

bench_require assistant_search_bench cwebp python3
bench_zezido assistant_search_bench
mkdir -p "$WORK/out"
PHOTO=$WORK/photo-12mp.jpg
bench_photo assistant_search_bench "$PHOTO" "$MEDIA"
OUT=$WORK/out
REQUEST="under $LIMIT as webp"

# One search first, to learn which qualities it tries.
measured=$("$ZEZIDO" ask "$PHOTO" "$REQUEST" -o "$OUT/z.webp" --force 2>&1 >/dev/null | grep '^Measured:' || true)
[ -n "$measured" ] || { echo "assistant_search_bench: the search failed for \"$REQUEST\""; exit 1; }
echo "assistant_search_bench: $measured"
quality=$(sed -E 's/.* at quality ([0-9.]+),.*/\1/' <<<"$measured")
encodes=$(sed -E 's/.*, ([0-9]+) test encodes?\./\1/' <<<"$measured")
REF=""
for q in 95 85 75 60 45 25 1; do
  REF+="${REF:+ && }cwebp -quiet -q $q $PHOTO -o $OUT/r$q.webp"
  [ "$q" = "$quality" ] && break
done

Z="$ZEZIDO ask $PHOTO '$REQUEST' -o $OUT/z.webp --force"
echo "assistant_search_bench: $RUNS runs per command, median wall time; load before: $(bench_load)"
echo "  zezido:    $Z"
echo "  reference: $REF"
bench_alternate --shell --no-stderr "$RUNS" "$Z" "$REF"
echo "assistant_search_bench: load after: $(bench_load)"
ratio=$(bench_ratio "$BENCH_MEDIAN_A" "$BENCH_MEDIAN_B")
printf '%-40s %8s %7s %9s %9s %7s %7s\n' job encodes target "zezido s" "cwebp s" ratio target
printf '%-40s %8s %7s %9.3f %9.3f %7s %7s %s\n' "12 MP JPEG, $REQUEST" "$encodes" \
  "<= 7 $( [ "$encodes" -le 7 ] && echo ok || echo MISS)" "$BENCH_MEDIAN_A" "$BENCH_MEDIAN_B" \
  "$ratio" 1.10 "$(bench_verdict "$ratio" 1.10)"
