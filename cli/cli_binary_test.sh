#!/usr/bin/env bash
# The real zezido executable as a script would run it: main's dispatch to the command line, the
# MP3 worker child (our own executable started again), exit statuses, no overwrite, and Ctrl-C
# (SIGINT) in the middle of a conversion leaving no file behind.
#   cli_binary_test.sh <zezido> <sample media folder>
# Exits 77 (skipped) when the sample media are absent.
set -uo pipefail
ZEZIDO=$1
MEDIA=$2
VIDEO=$MEDIA/cockatoo.mp4
AUDIO=$MEDIA/guit_em9.flac
[ -f "$VIDEO" ] && [ -f "$AUDIO" ] || { echo "sample media missing in $MEDIA"; exit 77; }

DIR=$(mktemp -d /tmp/zezido-cli-binary-XXXXXX)
trap 'rm -rf "$DIR"' EXIT
failures=0
check() {  # check <description> <condition...>
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

out=$("$ZEZIDO" convert "$VIDEO" --out-dir "$DIR" --format mp4 --width 320 --end 2 2>"$DIR/err.txt")
check "mp4 conversion exits 0" test $? -eq 0
check "mp4 path printed" test "$out" = "$DIR/cockatoo.mp4"
"$ZEZIDO" probe "$DIR/cockatoo.mp4" >"$DIR/probe.json"
check "probe of the output" grep -q '"width": 320' "$DIR/probe.json"

out=$("$ZEZIDO" convert "$AUDIO" -o "$DIR/guitar.mp3" --audio-bitrate 128k 2>"$DIR/err.txt")
check "mp3 conversion through the worker exits 0" test $? -eq 0
"$ZEZIDO" probe "$DIR/guitar.mp3" >"$DIR/probe.json"
check "mp3 output probes as MP3" grep -q '"inputFormat": "MP3"' "$DIR/probe.json"

before=$(md5sum <"$DIR/guitar.mp3")
"$ZEZIDO" convert "$AUDIO" -o "$DIR/guitar.mp3" --audio-bitrate 64k 2>"$DIR/err.txt"
check "existing output refused with status 1" test $? -eq 1
check "existing output unchanged" test "$(md5sum <"$DIR/guitar.mp3")" = "$before"
check "exists message" grep -q "Output file already exists" "$DIR/err.txt"

"$ZEZIDO" convert "$VIDEO" -o "$DIR/late.webm" --start 100 2>"$DIR/err.txt"
check "engine failure exits 1" test $? -eq 1
check "engine failure message" grep -q "^$VIDEO: Error: " "$DIR/err.txt"
check "no output after a failure" test ! -e "$DIR/late.webm"

"$ZEZIDO" convert --bogus 2>/dev/null
check "wrong command line exits 2" test $? -eq 2

# The probe describes every kind of file convert takes: "<file>|<expected JSON fragment>".
while IFS='|' read -r file fragment; do
  [ -f "$MEDIA/$file" ] || continue
  "$ZEZIDO" probe "$MEDIA/$file" >"$DIR/probe.json" 2>"$DIR/err.txt" </dev/null
  check "probe $file ($fragment)" grep -qF "$fragment" "$DIR/probe.json"
done <<'EOF2'
cityCC0.mpg|"inputFormat": "MPEG-PS (MPEG-2 Program Stream)"
rocket.jpg|"inputFormat": "JPG"
coffee.png|"kind": "image"
cockatoo_3s.gif|"inputFormat": "GIF"
EOF2

if [ -f "$MEDIA/cityCC0.mpg" ]; then
  out=$("$ZEZIDO" convert "$MEDIA/cityCC0.mpg" -o "$DIR/city.mp4" --end 1 --width 320 -q 2>"$DIR/err.txt")
  check "an MPEG-PS converts to MP4" test $? -eq 0 -a "$out" = "$DIR/city.mp4"
  "$ZEZIDO" probe "$DIR/city.mp4" >"$DIR/probe.json"
  check "the MPEG-PS output probes as MP4" grep -q '"inputFormat": "MP4"' "$DIR/probe.json"
  rm -f "$DIR/city.mp4"
fi

# Every failure reads "<file>: Error: <message>": "<status>|<expected first line>|<arguments>".
printf 'only words, no media\n' >"$DIR/junk.bin"
while IFS='|' read -r status line args; do
  eval "set -- $args"
  "$ZEZIDO" "$@" 2>"$DIR/err.txt" >/dev/null </dev/null
  got=$?
  check "exit $status for: $args (got $got)" test "$got" -eq "$status"
  check "message for: $args" test "$(head -n 1 "$DIR/err.txt")" = "$line"
done <<EOF2
1|$DIR/none/out.wav: Error: No such file or directory (os error 2)|convert "$AUDIO" -o "$DIR/none/out.wav"
1|$DIR/out.wav: Error: The output would be mp3 but its name ends in .wav; name it .mp3 or choose the format with --format|convert "$AUDIO" -o "$DIR/out.wav" --settings '{"format": "mp3"}'
2|zezido convert: Error: -o $DIR/out.flac: the extension does not name an output format (mp4, webm, gif, png, jpg, webp, avif, ico, mp3, wav, m4a, ogg); add --format|convert "$AUDIO" -o "$DIR/out.flac"
2|zezido convert: Error: --settings: Audio bitrate must be between 16 and 320 kb/s.|convert "$AUDIO" -o "$DIR/out.mp3" --settings '{"audioBitrate": 999000}'
1|$MEDIA/missing.mp4: Error: No such file or directory (os error 2)|probe "$MEDIA/missing.mp4"
1|$DIR/junk.bin: Error: Input has an unsupported or unrecognizable format.|probe "$DIR/junk.bin"
2|zezido probe: Error: unknown option --bogus|probe --bogus
EOF2
rm -f "$DIR/junk.bin"
check "no output left by the refusals" test -z "$(ls -A "$DIR" | grep -v -e '^cockatoo.mp4$' -e '^guitar.mp3$' \
  -e '^err.txt$' -e '^probe.json$')"

# Ctrl-C: wait for the first progress line, then interrupt.
mkfifo "$DIR/progress"
"$ZEZIDO" convert "$VIDEO" -o "$DIR/cancelled.webm" --format webm 2>"$DIR/progress" &
pid=$!
exec 3<"$DIR/progress"
while IFS= read -r line <&3; do
  case $line in *%*) kill -INT "$pid"; break ;; esac
done
cat <&3 >"$DIR/rest.txt" &
wait "$pid"
status=$?
exec 3<&-
check "interrupted conversion exits 130 (got $status)" test "$status" -eq 130
check "nothing left after Ctrl-C" test -z "$(ls -A "$DIR" | grep -v -e '^cockatoo.mp4$' -e '^guitar.mp3$' \
  -e '^err.txt$' -e '^probe.json$' -e '^progress$' -e '^rest.txt$')"

exit $((failures > 0))
