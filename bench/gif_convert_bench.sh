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

ZEZIDO=${ZEZIDO:-build/release/host/zezido}
WORK=${BENCH_WORK:-/tmp/zezido-gif-convert-bench}
RUNS=${RUNS:-7}

for tool in ffmpeg python3; do
  command -v "$tool" >/dev/null || { echo "gif_convert_bench: $tool is missing; skipped"; exit 0; }
done
[ -x "$ZEZIDO" ] || { echo "gif_convert_bench: $ZEZIDO not built (make build); skipped"; exit 0; }
ZEZIDO=$(realpath "$ZEZIDO")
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
echo "gif_convert_bench: $RUNS runs per command, median wall time ($(nproc) threads; load: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "  zezido: $Z_CMD"
echo "  ffmpeg: $F_CMD"

python3 - "$RUNS" "$Z_CMD" "$F_CMD" <<'PY'
import shlex, statistics, subprocess, sys, time
runs, commands = int(sys.argv[1]), [shlex.split(c) for c in sys.argv[2:4]]
def once(command):
    started = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - started
for command in commands:
    once(command)
times = [[], []]
for i in range(runs):
    # A B B A ...: a load that drifts during the benchmark slows both sides alike.
    for k in ((0, 1) if i % 2 == 0 else (1, 0)):
        times[k].append(once(commands[k]))
z, f = statistics.median(times[0]), statistics.median(times[1])
print("%-44s %10s %10s %7s %7s" % ("job", "zezido s", "ffmpeg s", "ratio", "target"))
print("%-44s %10.3f %10.3f %7.2f %7.2f %s" % ("5 s 1080p30 H.264 -> 480w GIF 15 fps", z, f, z / f,
      1.0, "ok" if z / f <= 1.0 else "MISS"))
PY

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
