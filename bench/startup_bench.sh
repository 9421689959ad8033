#!/usr/bin/env bash
# What starting zezido costs, measured as a user runs it (whole processes):
#   1. `zezido --help` against `ffmpeg -version`: loading the executable and its libraries
#      (target: at most 1.2x);
#   2. a codec worker's start (the program zezido starts for it: zezido-worker beside it, else
#      zezido itself; `--zezido-worker=image-codec` finding no request on its standard input, so
#      it exits at once with status 65) against `cwebp -version`, a small process of the same
#      codec library;
#   3. a 12 MP JPEG -> WebP at quality 75 through `zezido convert` against `cwebp -q 75`: the
#      export starts an image codec worker, a child process of our own executable, so a worker's
#      start-up shows here (zezido also reads and sniffs the JPEG, which the worker decodes;
#      bench/still_convert_bench.sh compares this job, and the AVIF one, with peak memory).
# Each pair runs alternately (A B B A ...) after one warm-up each, without a shell in between, so
# that a machine whose load drifts slows both sides alike; medians are compared. The load average
# is printed before and after, since other builds on the machine move these figures.
#
#   bench/startup_bench.sh     (ZEZIDO=path/to/zezido RUNS=41 EXPORT_RUNS=9 BENCH_WORK=/tmp/...)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/timing.sh

ZEZIDO=${ZEZIDO:-build/release/host/zezido}
WORK=${BENCH_WORK:-/tmp/zezido-startup-bench}
RUNS=${RUNS:-41}
EXPORT_RUNS=${EXPORT_RUNS:-9}
MEDIA=${ZEZIDO_SHARED_MEDIA:-../shared/media}

bench_require startup_bench ffmpeg cwebp python3
bench_zezido startup_bench
mkdir -p "$WORK/out"

# A 12 MP camera JPEG: the shared 4272 x 2848 photo when it is there, otherwise a made one.
PHOTO=$WORK/photo-12mp.jpg
bench_photo startup_bench "$PHOTO" "$MEDIA"

HELP_Z="$ZEZIDO --help"
HELP_F="ffmpeg -version"
WORKER=$(dirname "$ZEZIDO")/zezido-worker
[ -x "$WORKER" ] || WORKER=$ZEZIDO
WORKER_Z="$WORKER --zezido-worker=image-codec"
WORKER_F="cwebp -version"
WEBP_Z="$ZEZIDO convert --quiet --force $PHOTO -o $WORK/out/z.webp --quality 75"
WEBP_F="cwebp -quiet -q 75 $PHOTO -o $WORK/out/c.webp"

echo "startup_bench: load before: $(bench_load)"
ROWS=()
job() {  # job <name> <runs> <target or -> <zezido command> <reference command> [bench_alternate options]
  local name=$1 count=$2 target=$3 z=$4 ref=$5
  shift 5
  echo "  zezido:    $z"
  echo "  reference: $ref"
  bench_alternate "$@" "$count" "$z" "$ref"
  ROWS+=("$name|$count|$BENCH_MEDIAN_A|$BENCH_MEDIAN_B|$target")
}
job "zezido --help vs ffmpeg -version" "$RUNS" 1.2 "$HELP_Z" "$HELP_F"
# A worker whose parent sent nothing exits with status 65.
job "worker start vs cwebp -version" "$RUNS" - "$WORKER_Z" "$WORKER_F" --status-a 65
job "12 MP JPEG -> WebP q75 vs cwebp" "$EXPORT_RUNS" - "$WEBP_Z" "$WEBP_F"
printf '%-36s %5s %11s %11s %7s %7s\n' job runs "zezido ms" "ref ms" ratio target
for row in "${ROWS[@]}"; do
  IFS='|' read -r name count z ref target <<<"$row"
  printf '%-36s %5d %11.1f %11.1f %6sx %7s\n' "$name" "$count" \
    "$(python3 -c 'import sys; print(float(sys.argv[1]) * 1000)' "$z")" \
    "$(python3 -c 'import sys; print(float(sys.argv[1]) * 1000)' "$ref")" \
    "$(bench_ratio "$z" "$ref")" "$([ "$target" = - ] && echo - || echo "${target}x")"
done
echo "startup_bench: load after:  $(bench_load)"
echo "startup_bench: libraries loaded: zezido $(ldd "$ZEZIDO" | wc -l)" \
  "(toolkit: $(ldd "$ZEZIDO" | grep -c -i -E 'gtk|webkit|libgdk-')), worker $(ldd "$WORKER" | wc -l)," \
  "ffmpeg $(ldd "$(command -v ffmpeg)" | wc -l), cwebp $(ldd "$(command -v cwebp)" | wc -l)"
