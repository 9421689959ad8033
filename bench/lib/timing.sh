# Shared by the whole-process benchmarks in bench/: tool checks, the machine's load and the
# alternating-runs timer. Source it from a bench script:  . "$(dirname "$0")/lib/timing.sh"

BENCH_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# bench_require NAME TOOL...: ends the script with status 0 ("skipped") when a tool is missing.
bench_require() {
  local name=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is missing; skipped"; exit 0; }
  done
}

# bench_zezido NAME: ends the script ("skipped") when $ZEZIDO is not built; makes it absolute.
bench_zezido() {
  [ -x "$ZEZIDO" ] || { echo "$1: $ZEZIDO not built (make build); skipped"; exit 0; }
  ZEZIDO=$(realpath "$ZEZIDO")
}

# bench_photo NAME PATH MEDIA: makes PATH a 12 MP camera JPEG when it is not there yet: the shared
# 4272 x 2848 photo (sunset_by_Aitzol_Berasategi.jpg, CC-BY-4.0, see the shared media's
# LICENSES.md) from MEDIA, otherwise a 4000 x 3000 test pattern with grain made by ffmpeg.
bench_photo() {
  local name=$1 photo=$2 media=$3
  [ -s "$photo" ] && return 0
  if [ -s "$media/sunset_by_Aitzol_Berasategi.jpg" ]; then
    cp "$media/sunset_by_Aitzol_Berasategi.jpg" "$photo"
  else
    bench_require "$name" ffmpeg
    echo "$name: making $photo"
    ffmpeg -hide_banner -loglevel error -y -f lavfi \
      -i "testsrc2=size=4000x3000,noise=alls=12:allf=u" -frames:v 1 -q:v 2 "$photo"
  fi
}

# bench_load: the load averages and the cores, for the report (other work on the machine moves
# every figure).
bench_load() {
  echo "$(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
}

# bench_alternate [--shell] [--no-stderr] [--status-a N] [--status-b N] RUNS COMMAND_A COMMAND_B
# Runs each command once as a warm-up, then RUNS times each, alternating A B B A ..., so that a
# machine whose load drifts during the benchmark slows both sides alike. The commands run
# without a shell in between (split as a shell splits words) unless --shell is given (for pipes);
# each must exit with status 0 (or the --status given). Standard output is discarded, standard
# error too with --no-stderr. Sets
#   BENCH_MEDIAN_A, BENCH_MEDIAN_B  median wall time, seconds
#   BENCH_PEAK_A, BENCH_PEAK_B      largest resident set over the runs, MB: the largest process
#                                   of the command's tree, codec workers included (what
#                                   /usr/bin/time -v reports as "Maximum resident set size")
bench_alternate() {
  local out
  out=$(python3 "$BENCH_LIB_DIR/alternate.py" "$@") || exit 1
  read -r BENCH_MEDIAN_A BENCH_MEDIAN_B BENCH_PEAK_A BENCH_PEAK_B <<<"$out"
}

# bench_ratio A B: A / B with two decimals.
bench_ratio() {
  python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"
}

# bench_verdict RATIO TARGET: "ok" when RATIO <= TARGET, else "MISS".
bench_verdict() {
  python3 -c 'import sys; print("ok" if float(sys.argv[1]) <= float(sys.argv[2]) else "MISS")' "$1" "$2"
}
