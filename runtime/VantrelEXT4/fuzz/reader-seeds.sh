#!/usr/bin/env bash
# Writes seed images for ext4ReaderFuzzer into <directory>: images made by
# mkfs.ext4 -d (1 KiB and 4 KiB blocks, and one with a journal) and by the
# formatter (through <ext4ReaderSeeds>), each cut after its last used block;
# the fuzz target reads the rest of an image as zeros.
#   runtime/VantrelEXT4/fuzz/reader-seeds.sh <directory> build-fuzz/runtime/VantrelEXT4/fuzz/ext4ReaderSeeds
set -euo pipefail
out="$1"
seeds="$2"
mkdir -p "$out"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree/d/e"
printf 'hello\n' > "$tree/d/e/f"
ln "$tree/d/e/f" "$tree/d/h"
ln -s d/e/f "$tree/l"
ln -s "$(printf 'x%.0s' $(seq 70))" "$tree/long"
head -c 5000 /dev/zero | tr '\0' 'z' > "$tree/d/data"
head -c 8192 /dev/zero >> "$tree/d/data"
printf 'tail' >> "$tree/d/data"
mkfifo "$tree/fifo"
for i in $(seq 1 40); do printf '%s' "$i" > "$tree/d/entry-with-a-long-name-$i"; done

for variant in 1024 4096 1024-journal; do
  image="$out/mkfs-$variant"
  options=(-q -F -b "${variant%%-*}" -N 64 -d "$tree")
  size=1M
  if [ "$variant" = 1024-journal ]; then size=6M; else options+=(-O ^has_journal); fi
  mkfs.ext4 "${options[@]}" "$image" "$size" >/dev/null
  # Cut after the last block that is not all zeros.
  last=$(python3 -c "import sys; print(len(open(sys.argv[1], 'rb').read().rstrip(b'\0')))" "$image")
  truncate -s "$last" "$image"
done
"$seeds" "$out"
ls -l "$out"
