#!/usr/bin/env bash
# The programs of the build as they start: the zezido executable links no toolkit, and a copy of
# it in a folder without zezido-window.so still answers --help and serves the page, while opening
# the window stops with the launch failure naming the missing plugin. Its codec workers run as the
# small zezido-worker beside it (which links no FFmpeg), or as zezido itself when that is absent.
#   tests/e2e/executables.sh <zezido>
set -euo pipefail
zezido=$(realpath "$1")
worker=$(dirname "$zezido")/zezido-worker
failed=0
check() {  # check <what> <condition command...>
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failed=1; fi
}

toolkit=$(ldd "$zezido" | grep -i -E 'gtk|webkit|libgdk-' || true)
check "the executable links no GTK, GDK or WebKit library" test -z "$toolkit"
[ -z "$toolkit" ] || echo "$toolkit"

heavy=$(ldd "$worker" | grep -i -E 'libavformat|libavcodec|gtk|webkit' || true)
check "zezido-worker links neither FFmpeg nor the toolkit" test -z "$heavy"
[ -z "$heavy" ] || echo "$heavy"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zezido-no-plugin-XXXXXX")
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
cp "$zezido" "$scratch/zezido"

check "--help works without the plugin" bash -c '"$0" --help >/dev/null' "$scratch/zezido"

set +e
message=$(env -u DISPLAY -u WAYLAND_DISPLAY "$scratch/zezido" 2>&1 >/dev/null)
status=$?
set -e
expected="could not launch Zezido codec lab: the window could not be opened: $scratch/zezido-window.so: cannot open shared object file: No such file or directory"
check "opening the window exits with status 101 (got $status)" test "$status" -eq 101
check "opening the window names the missing plugin" test "$message" = "$expected"
[ "$message" = "$expected" ] || printf 'expected: %s\ngot:      %s\n' "$expected" "$message"

# Serve mode prints the page's address and stops cleanly on SIGTERM.
"$scratch/zezido" --serve >"$scratch/serve.out" 2>"$scratch/serve.err" &
server=$!
for _ in $(seq 1 600); do
  [ -s "$scratch/serve.out" ] && break
  sleep 0.1
done
check "--serve prints the page's address without the plugin" \
  grep -q -E '^http://z[0-9a-f]+\.localhost:[0-9]+/\?key=' "$scratch/serve.out"
kill -TERM "$server"
set +e
wait "$server"
status=$?
set -e
server=
check "--serve ends with status 0 on SIGTERM (got $status)" test "$status" -eq 0
[ "$status" -eq 0 ] || cat "$scratch/serve.err"

# A WebP export starts one image codec worker: the small program when it is there (a wrapper
# here, which leaves a mark and runs the real one), zezido itself when it is not.
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=320x240" -frames:v 1 \
  "$scratch/picture.png"
printf '#!/bin/sh\ntouch "%s/worker-ran"\nexec "%s" "$@"\n' "$scratch" "$worker" \
  >"$scratch/zezido-worker"
chmod +x "$scratch/zezido-worker"
check "a WebP export runs its worker as zezido-worker" bash -c \
  '"$0" convert --quiet "$1/picture.png" -o "$1/beside.webp" >/dev/null && test -s "$1/beside.webp" &&
   test -e "$1/worker-ran"' "$scratch/zezido" "$scratch"
rm "$scratch/zezido-worker" "$scratch/worker-ran"
check "without zezido-worker the export's worker is zezido itself" bash -c \
  '"$0" convert --quiet "$1/picture.png" -o "$1/self.webp" >/dev/null && test -s "$1/self.webp" &&
   test ! -e "$1/worker-ran"' "$scratch/zezido" "$scratch"

exit $failed
