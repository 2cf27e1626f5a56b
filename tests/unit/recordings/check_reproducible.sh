#!/bin/sh
# Remakes the recordings into a scratch folder and compares them byte for byte
# with the committed ones. Usage: check_reproducible.sh SOURCE_ROOT SCRATCH_DIR
set -eu
root=$1
scratch=$2
rm -rf "$scratch"
"$root/res/make_recordings.sh" "$scratch"
for name in robotnoise ahhh whereami; do
    cmp "$root/res/$name.wav" "$scratch/$name.wav"
done
