"""The alternating-runs timer of bench/lib/timing.sh (see bench_alternate there).

Prints: median A, median B (seconds), peak resident set A, B (MB)."""
import argparse
import os
import shlex
import statistics
import subprocess
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("--shell", action="store_true")
parser.add_argument("--no-stderr", action="store_true")
parser.add_argument("--status-a", type=int, default=0)
parser.add_argument("--status-b", type=int, default=0)
parser.add_argument("runs", type=int)
parser.add_argument("a")
parser.add_argument("b")
args = parser.parse_args()


def once(command, status):
    argv = ["/bin/sh", "-c", command] if args.shell else shlex.split(command)
    started = time.perf_counter()
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL if args.no_stderr else None)
    _, raw, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - started
    child.returncode = code = os.waitstatus_to_exitcode(raw)
    if code != status:
        sys.exit("bench: exited with %d: %s" % (code, command))
    return elapsed, usage.ru_maxrss / 1024  # KiB -> MiB


commands = [(args.a, args.status_a), (args.b, args.status_b)]
for command, status in commands:
    once(command, status)
times, peaks = [[], []], [0.0, 0.0]
for i in range(args.runs):
    for k in ((0, 1) if i % 2 == 0 else (1, 0)):
        elapsed, peak = once(*commands[k])
        times[k].append(elapsed)
        peaks[k] = max(peaks[k], peak)
print("%.4f %.4f %.1f %.1f" % (statistics.median(times[0]), statistics.median(times[1]),
                              peaks[0], peaks[1]))
