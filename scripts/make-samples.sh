#!/usr/bin/env bash
# Builds the application's sample folder (assets/fixtures/, served at /fixtures/<name>) from the
# free media in a media folder (default ../shared/media; licences in its LICENSES.md). The output is
# committed; run this again only to change a sample. Needs ffmpeg with libx264, libmp3lame and aac.
# Every command fixes its encoder settings and strips metadata, so that a run gives the same files
# with the same ffmpeg build.
set -euo pipefail

media=${1:-$(cd "$(dirname "$0")/../.." && pwd)/shared/media}
out=${2:-$(cd "$(dirname "$0")/.." && pwd)/assets/fixtures}
mkdir -p "$out"

ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
# H.264 4:2:0 main profile, no B-frame pyramid surprises, plain MP4 with the index up front.
h264=(-c:v libx264 -preset slow -profile:v main -pix_fmt yuv420p -g 50 -bf 2 -threads 1
      -movflags +faststart -map_metadata -1 -fflags +bitexact -flags:v +bitexact)
aac=(-c:a aac -b:a 96k -ac 2 -ar 44100 -flags:a +bitexact)

city="$media/city_720p_h264.mp4"

# Videos. The city footage carries a CC0 sound so that the audio scenarios have a track to work on.
ff -i "$city" -i "$media/guit_em9.flac" -t 5 -map 0:v -map 1:a \
   -vf "fps=25,scale=720:406" "${h264[@]}" -crf 26 "${aac[@]}" -shortest "$out/city-traffic.mp4"
ff -ss 2.5 -i "$city" -i "$media/loop_tabla.flac" -t 5 -map 0:v -map 1:a \
   -vf "fps=25,crop=480:270:120:60,scale=640:360" "${h264[@]}" -crf 26 "${aac[@]}" -shortest \
   "$out/city-buses.mp4"
ff -ss 1 -i "$city" -t 5 -an -vf "fps=25,scale=640:360" "${h264[@]}" -crf 27 \
   "$out/city-traffic-stream.mp4"
# The cockatoo clip is 4:4:4 with unmarked keyframes: re-encoded to 4:2:0 with regular keyframes.
ff -i "$media/cockatoo.mp4" -t 8 -vf "scale=640:360" "${h264[@]}" -crf 27 "${aac[@]}" \
   "$out/big-buck-bunny.mp4"
ff -i "$media/realshort.mp4" -vf "scale=320:240" "${h264[@]}" -crf 24 "${aac[@]}" "$out/flower.mp4"

# Animated GIFs: a ball drawn here, and 3 s of the cockatoo clip.
ff -f lavfi -i "color=c=white:s=200x200:r=20:d=2" -vf \
   "format=rgb24,geq=r='if(lt(hypot(X-100,Y-(168-128*abs(sin(PI*T)))),22),220,255)':g='if(lt(hypot(X-100,Y-(168-128*abs(sin(PI*T)))),22),60,255)':b='if(lt(hypot(X-100,Y-(168-128*abs(sin(PI*T)))),22),50,255)',split[a][b];[a]palettegen=max_colors=16[p];[b][p]paletteuse=dither=none" \
   -loop 0 "$out/bouncing-ball.gif"
ff -i "$media/cockatoo.mp4" -t 3 -vf \
   "fps=10,scale=240:-1:flags=lanczos,split[a][b];[a]palettegen=max_colors=64[p];[b][p]paletteuse=dither=bayer" \
   -loop 0 "$out/rotating-earth.gif"

# Photos cut from the city footage: the frame at 0.5 s covering 1200 x 800, the frame at 2.0 s
# covering 600 x 900 (both JPEG at quality 90), and a round badge with a transparent surround.
ff -ss 0.5 -i "$city" -frames:v 1 -vf "scale=-2:800:flags=lanczos,crop=1200:800" -q:v 3 \
   -map_metadata -1 -fflags +bitexact "$out/sample-image-1.jpg"
ff -ss 2.0 -i "$city" -frames:v 1 -vf "scale=-2:900:flags=lanczos,crop=600:900" -q:v 3 \
   -map_metadata -1 -fflags +bitexact "$out/sample-image-2.jpg"
ff -ss 4.0 -i "$city" -frames:v 1 -vf \
   "crop=406:406,scale=320:320:flags=lanczos,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(hypot(X-160,Y-160),150),255,0)'" \
   -map_metadata -1 -fflags +bitexact "$out/sample-image-3.png"
ff -i "$media/coffee.png" -vf "format=yuvj420p" -q:v 3 -map_metadata -1 -fflags +bitexact \
   "$out/grapefruit.jpg"

# Audio.
ff -i "$media/loop_tabla.flac" -c:a libmp3lame -b:a 128k -ac 2 -map_metadata -1 \
   -fflags +bitexact -flags:a +bitexact "$out/music.mp3"
ff -i "$media/C4v10.mp3" -t 6 -af "afade=t=out:st=5:d=1" -c:a libmp3lame -b:a 96k -ac 2 \
   -map_metadata -1 -fflags +bitexact -flags:a +bitexact "$out/t-rex-roar.mp3"

ls -l "$out"
