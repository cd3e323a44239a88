#!/bin/sh
# SPDX-License-Identifier: MIT
# Regenerates the committed 32 x 32 icon from quilbe.svg: rendered by librsvg,
# then reduced to at most 16 colours with one fully transparent entry, stored
# as a 4-bit indexed PNG. Needs rsvg-convert (librsvg2-bin) and ImageMagick;
# the build itself needs neither, which is why the result is committed.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

rsvg-convert -w 32 -h 32 quilbe.svg -o "$tmp/rgba.png"
# One bit of alpha: a 16-colour picture has no partial transparency.
convert "$tmp/rgba.png" -channel A -threshold 50% +channel \
        -dither None -colors 16 -strip -define png:bit-depth=4 PNG8:quilbe.png
identify -format '%f: %wx%h, %k colours\n' quilbe.png
# The Windows program's icon: the same picture, and at 16 x 16 for small places.
convert quilbe.png -define icon:auto-resize=32,16 ../../src/platform/vcl/win32/quilbe.ico
