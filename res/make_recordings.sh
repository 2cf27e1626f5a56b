#!/bin/sh
# Remakes res/robotnoise.wav, res/ahhh.wav and res/whereami.wav.
# Needs espeak-ng, sox and python3 (Debian: apt-get install espeak-ng sox).
# The output is the same byte for byte on every run with the same tools.
# Usage: res/make_recordings.sh [OUTPUT_DIR]   (default: res/)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here}
for tool in espeak-ng sox python3; do
    command -v "$tool" >/dev/null 2>&1 || { echo "make_recordings: $tool is missing" >&2; exit 1; }
done
mkdir -p "$out"
exec python3 "$here/make_recordings.py" "$out"
