#!/usr/bin/env bash
# `zezido probe FILE` against `ffprobe -show_streams -show_format FILE` as a user runs them: whole
# processes (start-up, reading, probing, printing), on ~94 MB of 1080p30 H.264/AAC in MP4 (index
# at the end, as cameras and ffmpeg write it) and the same streams remuxed to Matroska (no sample
# index: zezido demuxes every packet for its statistics). Runs alternate between the two commands
# after one warm-up each; wall times are medians of RUNS runs, peak memory is the largest
# resident set of each child (getrusage). `zezido --help` alone shows the start-up share.
#
#   bench/probe_process_bench.sh            (ZEZIDO=path/to/zezido RUNS=15 BENCH_WORK=/tmp/...)
set -euo pipefail
cd "$(dirname "$0")/.."

ZEZIDO=${ZEZIDO:-build/release/host/zezido}
WORK=${BENCH_WORK:-/tmp/zezido-probe-bench}
RUNS=${RUNS:-15}

for tool in ffmpeg ffprobe python3; do
  command -v "$tool" >/dev/null || { echo "probe_process_bench: $tool is missing; skipped"; exit 0; }
done
[ -x "$ZEZIDO" ] || { echo "probe_process_bench: $ZEZIDO not built; skipped"; exit 0; }
ZEZIDO=$(realpath "$ZEZIDO")
mkdir -p "$WORK"

MP4=$WORK/source-1080p30-94mb.mp4
MKV=$WORK/source-1080p30-94mb.mkv
if [ ! -s "$MP4" ]; then
  echo "probe_process_bench: making $MP4"
  # 50 s of a moving test pattern with grain at 14.8 Mb/s (1,500 video packets) and AAC 128 kb/s.
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=1920x1080:rate=30" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -t 50 -vf "noise=alls=20:allf=t" -c:v libx264 -preset ultrafast -b:v 14.8M -maxrate 14.8M \
    -bufsize 30M -pix_fmt yuv420p -c:a aac -b:a 128k "$MP4"
fi
if [ ! -s "$MKV" ]; then
  ffmpeg -hide_banner -loglevel error -y -i "$MP4" -c copy "$MKV"
fi

echo "load: $(uptime)"
python3 - "$ZEZIDO" "$RUNS" "$MP4" "$MKV" <<'PY'
import os, statistics, subprocess, sys, time

zezido, runs, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]

def measure(command):
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("probe_process_bench: failed: " + " ".join(command))
    return elapsed, usage.ru_maxrss / 1024  # KiB -> MiB

def compare(label, ours, theirs):
    measure(ours), measure(theirs)  # warm-up: page cache, loader caches
    times = {0: [], 1: []}
    peaks = {0: 0.0, 1: 0.0}
    for _ in range(runs):
        for key, command in ((0, ours), (1, theirs)):
            elapsed, peak = measure(command)
            times[key].append(elapsed)
            peaks[key] = max(peaks[key], peak)
    a, b = statistics.median(times[0]), statistics.median(times[1])
    print(f"\n{label} ({os.path.getsize(ours[-1]) / 1e6:.1f} MB), median of {runs} alternating runs")
    print(f"  {' '.join(ours)}\n      {a * 1000:8.1f} ms   peak RSS {peaks[0]:6.1f} MB")
    print(f"  {' '.join(theirs)}\n      {b * 1000:8.1f} ms   peak RSS {peaks[1]:6.1f} MB")
    print(f"  time ratio {a / b:.2f}x (target <= 1.2x)   peak RSS difference "
          f"{peaks[0] - peaks[1]:+.1f} MB (target <= +30 MB)")

startup = [measure([zezido, "--help"]) for _ in range(runs)]
print(f"start-up: {zezido} --help   median {statistics.median(t for t, _ in startup) * 1000:.1f} ms"
      f"   peak RSS {max(p for _, p in startup):.1f} MB")
for path in files:
    compare("MP4" if path.endswith(".mp4") else "Matroska",
            [zezido, "probe", path], ["ffprobe", "-show_streams", "-show_format", path])
PY
echo "load: $(uptime)"
