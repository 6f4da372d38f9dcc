#!/usr/bin/env bash
# Records a short H.264 test stream with Debian's ffmpeg (libx264, constrained
# baseline, no B-frames, access unit delimiters so that tests can cut it):
#   make_h264.sh OUT.h264 WIDTHxHEIGHT FRAMES
set -euo pipefail
out=$1 size=${2:-1280x720} frames=${3:-60}
ffmpeg -loglevel error -y -f lavfi -i "testsrc2=size=${size}:rate=30" -frames:v "$frames" \
  -c:v libx264 -profile:v baseline -level 3.1 -pix_fmt yuv420p -bf 0 -g 30 -x264-params aud=1 \
  -preset veryfast -f h264 "$out"
