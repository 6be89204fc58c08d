#!/usr/bin/env bash
# Regenerates the application icons in this folder (ImageMagick and python3).
# The files are committed; run this only to change the artwork.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

draw() {  # size output
  local s=$1 r=$(( $1 * 22 / 100 )) f=$(( $1 * 62 / 100 ))
  convert -size "${s}x${s}" gradient:'#5b86ff-#2a3c8f' \
    \( -size "${s}x${s}" xc:none -fill white -draw "roundrectangle 0,0,$((s-1)),$((s-1)),$r,$r" \) \
    -alpha set -compose DstIn -composite -compose over \
    -font DejaVu-Sans-Bold -pointsize "$f" -fill white -gravity center -annotate +0+0 'B' \
    -strip -define png:color-type=6 "PNG32:$2"
}

for s in 16 32 48 64 128 256 512; do draw "$s" "$tmp/$s.png"; done
cp "$tmp/32.png" "$here/32x32.png"
cp "$tmp/128.png" "$here/128x128.png"
cp "$tmp/256.png" "$here/128x128@2x.png"
convert "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/256.png" "$here/icon.ico"

# An .icns is a list of (type, length, PNG) records behind an 'icns' header.
python3 - "$tmp" "$here/icon.icns" <<'PY'
import struct, sys
tmp, out = sys.argv[1], sys.argv[2]
records = b""
for kind, size in (("icp4", 16), ("icp5", 32), ("icp6", 64), ("ic07", 128), ("ic08", 256), ("ic09", 512)):
    data = open(f"{tmp}/{size}.png", "rb").read()
    records += kind.encode() + struct.pack(">I", len(data) + 8) + data
open(out, "wb").write(b"icns" + struct.pack(">I", len(records) + 8) + records)
PY
