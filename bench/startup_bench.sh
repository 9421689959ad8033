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
#      start-up shows here (zezido also reads, probes and decodes the JPEG and test-decodes the
#      output).
# Each pair runs alternately (A B B A ...) after one warm-up each, without a shell in between, so
# that a machine whose load drifts slows both sides alike; medians are compared. The load average
# is printed before and after, since other builds on the machine move these figures.
#
#   bench/startup_bench.sh     (ZEZIDO=path/to/zezido RUNS=41 EXPORT_RUNS=9 BENCH_WORK=/tmp/...)
set -euo pipefail
cd "$(dirname "$0")/.."

ZEZIDO=${ZEZIDO:-build/release/host/zezido}
WORK=${BENCH_WORK:-/tmp/zezido-startup-bench}
RUNS=${RUNS:-41}
EXPORT_RUNS=${EXPORT_RUNS:-9}
MEDIA=${ZEZIDO_SHARED_MEDIA:-../shared/media}

for tool in ffmpeg cwebp python3; do
  command -v "$tool" >/dev/null || { echo "startup_bench: $tool is missing; skipped"; exit 0; }
done
[ -x "$ZEZIDO" ] || { echo "startup_bench: $ZEZIDO not built (make build); skipped"; exit 0; }
ZEZIDO=$(realpath "$ZEZIDO")
mkdir -p "$WORK/out"

# A 12 MP camera JPEG: the shared 4272 x 2848 photo when it is there, otherwise a made one.
PHOTO=$WORK/photo-12mp.jpg
if [ ! -s "$PHOTO" ]; then
  if [ -s "$MEDIA/sunset_by_Aitzol_Berasategi.jpg" ]; then
    cp "$MEDIA/sunset_by_Aitzol_Berasategi.jpg" "$PHOTO"
  else
    echo "startup_bench: making $PHOTO"
    ffmpeg -hide_banner -loglevel error -y -f lavfi \
      -i "testsrc2=size=4000x3000,noise=alls=12:allf=u" -frames:v 1 -q:v 2 "$PHOTO"
  fi
fi

HELP_Z="$ZEZIDO --help"
HELP_F="ffmpeg -version"
WORKER=$(dirname "$ZEZIDO")/zezido-worker
[ -x "$WORKER" ] || WORKER=$ZEZIDO
WORKER_Z="$WORKER --zezido-worker=image-codec"
WORKER_F="cwebp -version"
WEBP_Z="$ZEZIDO convert --quiet --force $PHOTO -o $WORK/out/z.webp --quality 75"
WEBP_F="cwebp -quiet -q 75 $PHOTO -o $WORK/out/c.webp"

echo "startup_bench: load before: $(uptime)"
python3 - "$RUNS" "$EXPORT_RUNS" "$HELP_Z" "$HELP_F" "$WORKER_Z" "$WORKER_F" "$WEBP_Z" "$WEBP_F" <<'PY'
import shlex, statistics, subprocess, sys, time

runs, export_runs = int(sys.argv[1]), int(sys.argv[2])
jobs = [("zezido --help vs ffmpeg -version", runs, sys.argv[3], sys.argv[4], 1.2),
        ("worker start vs cwebp -version", runs, sys.argv[5], sys.argv[6], None),
        ("12 MP JPEG -> WebP q75 vs cwebp", export_runs, sys.argv[7], sys.argv[8], None)]
WORKER_NO_REQUEST = 65  # a worker whose parent sent nothing

def once(argv):
    started = time.perf_counter()
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - started
    worker = any(a.startswith("--zezido-worker=") for a in argv)
    if done.returncode != (WORKER_NO_REQUEST if worker else 0):
        sys.exit("startup_bench: %s exited with %d" % (shlex.join(argv), done.returncode))
    return elapsed

rows = []
for name, count, z, ref in ((j[0], j[1], j[2], j[3]) for j in jobs):
    print("  zezido:    " + z)
    print("  reference: " + ref)
    commands = [shlex.split(z), shlex.split(ref)]
    for argv in commands:
        once(argv)
    times = [[], []]
    for i in range(count):
        for k in ((0, 1) if i % 2 == 0 else (1, 0)):
            times[k].append(once(commands[k]))
    rows.append((name, count, statistics.median(times[0]), statistics.median(times[1])))

print("%-36s %5s %11s %11s %7s %7s" % ("job", "runs", "zezido ms", "ref ms", "ratio", "target"))
for (name, count, z, ref), job in zip(rows, jobs):
    target = "%.2fx" % job[4] if job[4] else "-"
    print("%-36s %5d %11.1f %11.1f %6.2fx %7s" % (name, count, z * 1000, ref * 1000, z / ref, target))
PY
echo "startup_bench: load after:  $(uptime)"
echo "startup_bench: libraries loaded: zezido $(ldd "$ZEZIDO" | wc -l)" \
  "(toolkit: $(ldd "$ZEZIDO" | grep -c -i -E 'gtk|webkit|libgdk-')), worker $(ldd "$WORKER" | wc -l)," \
  "ffmpeg $(ldd "$(command -v ffmpeg)" | wc -l), cwebp $(ldd "$(command -v cwebp)" | wc -l)"
