#!/usr/bin/env bash
# Renders the application icon (assets/app_icon.rgba, 256x256 RGBA) as the PNG sizes of the
# hicolor icon theme that the Debian package installs: assets/icons/<N>x<N>/hushwave.png.
#
#   bash scripts/make_icon_pngs.sh        (needs ImageMagick)
set -euo pipefail
cd "$(dirname "$0")/.."
for n in 16 24 32 48 64 128 256; do
    mkdir -p "assets/icons/${n}x${n}"
    # -strip: no time stamps in the file, so the same icon gives the same bytes.
    convert -size 256x256 -depth 8 rgba:assets/app_icon.rgba -filter Lanczos -resize "${n}x${n}" -strip \
        "png32:assets/icons/${n}x${n}/hushwave.png"
done
