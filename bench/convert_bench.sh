#!/usr/bin/env bash
# zezido convert against the ffmpeg command line (and lame) on the same jobs, with the same
# codecs, bitrates and encoder speed settings as engine/transcode/encoder_settings.cpp:
#   1. 30 s of 1080p30 H.264/AAC -> 1280 wide MP4 (libx264 "faster", High, ABR 2.5 Mb/s with
#      maxrate 2x and buffer 4x, key frame every 5 s; AAC 128 kb/s; index first)
#   2. the same -> 1280 wide WebM (libvpx-vp9 realtime, cpu-used 6, row-mt, tile columns
#      log2(1280/256) capped at log2(threads), frame-parallel off; Opus 128 kb/s VBR,
#      complexity 10, application audio)
#   3. 5 min of 44.1 kHz stereo -> MP3 192 kb/s CBR joint stereo, against lame on the same PCM
#      (zezido reads a FLAC: its MP3 path takes sources up to 32 MB; lame reads the decoded WAV)
# Wall time is the median of RUNS runs (alternating with the reference, one warm-up); peak memory of
# job 1 is the largest resident set over its runs (as /usr/bin/time -v reports it). zezido's
# times include everything a user waits for: reading, probing the source, converting, and
# probing and test-decoding the output.
#
#   bench/convert_bench.sh                 (ZEZIDO=path/to/zezido RUNS=5 BENCH_WORK=/tmp/...)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/timing.sh

ZEZIDO=${ZEZIDO:-build/release/host/zezido}
WORK=${BENCH_WORK:-/tmp/zezido-convert-bench}
RUNS=${RUNS:-5}

bench_require convert_bench ffmpeg lame python3
bench_zezido convert_bench
mkdir -p "$WORK"

# ----- sources (made once, kept in $WORK) -------------------------------------------------------
VIDEO_SRC=$WORK/source-1080p30.mp4
FLAC_SRC=$WORK/source-5min.flac
WAV_SRC=$WORK/source-5min.wav
if [ ! -s "$VIDEO_SRC" ]; then
  echo "convert_bench: making $VIDEO_SRC"
  # A moving test pattern with film-like grain, so that the encoders work as on camera footage.
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=1920x1080:rate=30,noise=alls=10:allf=t+u" \
    -f lavfi -i "aevalsrc=0.4*sin(2*PI*(220+30*sin(0.5*t))*t)|0.4*sin(2*PI*(330+20*cos(0.7*t))*t):s=48000" \
    -t 30 -c:v libx264 -preset medium -b:v 8M -pix_fmt yuv420p -c:a aac -b:a 160k \
    -movflags +faststart "$VIDEO_SRC"
fi
if [ ! -s "$FLAC_SRC" ]; then
  echo "convert_bench: making $FLAC_SRC"
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "aevalsrc=0.3*sin(2*PI*(220+40*sin(0.3*t))*t)+0.1*sin(2*PI*880*t)*sin(2*PI*0.25*t)+0.004*random(0)|0.3*sin(2*PI*(330+25*cos(0.2*t))*t)+0.1*sin(2*PI*660*t)*cos(2*PI*0.2*t)+0.004*random(1):s=44100:d=300" \
    -c:a flac -sample_fmt s16 "$FLAC_SRC"
fi
if [ ! -s "$WAV_SRC" ]; then
  ffmpeg -hide_banner -loglevel error -y -i "$FLAC_SRC" -c:a pcm_s16le "$WAV_SRC"
fi

THREADS=$(nproc)
VP9_THREADS=$(( THREADS > 16 ? 16 : THREADS ))
log2() { local v=$1 r=0; while [ "$v" -gt 1 ]; do v=$(( v / 2 )); r=$(( r + 1 )); done; echo $r; }
TILES=$(log2 $(( 1280 / 256 ))); CAP=$(log2 "$VP9_THREADS"); [ "$CAP" -lt "$TILES" ] && TILES=$CAP

OUT=$WORK/out
mkdir -p "$OUT"
Z="$ZEZIDO convert --quiet --force"
FF="ffmpeg -hide_banner -loglevel error -nostdin -y"

JOB1_Z="$Z $VIDEO_SRC -o $OUT/z1.mp4 --width 1280 --video-bitrate 2500k --audio-bitrate 128k"
JOB1_F="$FF -i $VIDEO_SRC -vf scale=1280:-2:flags=bicubic -c:v libx264 -preset faster -profile:v high \
-b:v 2500k -maxrate 5000k -bufsize 10000k -g 150 -pix_fmt yuv420p -c:a aac -b:a 128k \
-movflags +faststart $OUT/f1.mp4"
JOB2_Z="$Z $VIDEO_SRC -o $OUT/z2.webm --width 1280 --video-bitrate 2500k --audio-bitrate 128k"
JOB2_F="$FF -i $VIDEO_SRC -vf scale=1280:-2:flags=bicubic -c:v libvpx-vp9 -deadline realtime \
-cpu-used 6 -row-mt 1 -tile-columns $TILES -frame-parallel 0 -threads $VP9_THREADS -b:v 2500k -g 150 \
-pix_fmt yuv420p -c:a libopus -b:a 128k -vbr on -compression_level 10 -application audio -ar 48000 \
$OUT/f2.webm"
JOB3_Z="$Z $FLAC_SRC -o $OUT/z3.mp3 --audio-bitrate 192k"
JOB3_F="lame --quiet --cbr -b 192 -m j --noreplaygain $WAV_SRC $OUT/f3.mp3"

declare -A RESULT
measure() {  # measure <job> <zezido command> <reference command>
  echo "  zezido:    $2"
  echo "  reference: $3"
  bench_alternate --shell "$RUNS" "$2" "$3"
  RESULT[$1,z]=$BENCH_MEDIAN_A
  RESULT[$1,f]=$BENCH_MEDIAN_B
  RESULT[$1,zpeak]=$BENCH_PEAK_A
  RESULT[$1,fpeak]=$BENCH_PEAK_B
}

echo "convert_bench: $RUNS runs per command, median wall time ($THREADS threads, VP9 tile columns $TILES)"
echo "convert_bench: load before: $(bench_load)"
measure 1 "$JOB1_Z" "$JOB1_F"
measure 2 "$JOB2_Z" "$JOB2_F"
measure 3 "$JOB3_Z" "$JOB3_F"
echo "convert_bench: load after: $(bench_load)"

Z_PEAK=${RESULT[1,zpeak]}
F_PEAK=${RESULT[1,fpeak]}
SRC_MB=$(python3 -c 'import os,sys; print("%.1f" % (os.path.getsize(sys.argv[1]) / 1048576))' "$VIDEO_SRC")
OUT_MB=$(python3 -c 'import os,sys; print("%.1f" % (os.path.getsize(sys.argv[1]) / 1048576))' "$OUT/z1.mp4")

python3 - "$@" <<EOF
rows = [
  ("1080p30 H.264 -> 1280w MP4 2.5 Mb/s", ${RESULT[1,z]}, ${RESULT[1,f]}, "ffmpeg", 1.10),
  ("1080p30 H.264 -> 1280w WebM VP9/Opus", ${RESULT[2,z]}, ${RESULT[2,f]}, "ffmpeg", 1.10),
  ("5 min 44.1 kHz stereo -> MP3 192k", ${RESULT[3,z]}, ${RESULT[3,f]}, "lame", 1.20),
]
print("%-40s %10s %10s %10s %7s %7s" % ("job", "zezido s", "ref s", "ref", "ratio", "target"))
for name, z, f, ref, target in rows:
    ratio = z / f
    print("%-40s %10.3f %10.3f %10s %7.2f %6.2f %s" % (name, z, f, ref, ratio, target,
          "ok" if ratio <= target else "MISS"))
z_mb = ${Z_PEAK}
f_mb = ${F_PEAK}
limit = ${SRC_MB} + ${OUT_MB} + 300
print("peak memory job 1: zezido %.0f MB, ffmpeg %.0f MB (target <= source %.1f + output %.1f + 300 = %.0f MB) %s"
      % (z_mb, f_mb, ${SRC_MB}, ${OUT_MB}, limit, "ok" if z_mb <= limit else "MISS"))
EOF
