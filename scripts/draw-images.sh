#!/usr/bin/env bash
# Draws web/favicon.png, web/logo.png, web/hero.png, the notification badge
# (web/badge-96.png) and the app icons
# (web/icon-192.png, web/icon-512.png, web/apple-touch-icon.png): the Sunup
# wordmark (a sun rising over a horizon above the word) in flat colours,
# written as 8-bit RGB PNG without alpha (the badge alone is white on alpha).
# Needs ImageMagick 6 and the Debian fonts fonts-urw-base35 and fonts-dejavu-core.
# Not part of the build: run it by hand and commit the images.
set -euo pipefail
cd "$(dirname "$0")/.."

# /usr/local/bin may hold a stand-in; the drawing needs the real one.
CONVERT=/usr/bin/convert
WORD_FONT=/usr/share/fonts/opentype/urw-base35/URWGothic-Demi.otf
TAGLINE_FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
DARK='#1e2936'
LIGHT='#f3f4f6'
NIGHT='#030712'
RGB_PNG=(-alpha off -depth 8 -type TrueColor -define png:color-type=2 -strip)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The wordmark as a black shape on transparency, drawn large so that each
# image is a downscale of it. The disc stands 60 above the horizon's centre line (a 30 gap over the 60
# thick line), and each ray keeps the same 30 gap from the disc.
cx=1000 horizon=820 r=300 sun_y=760
rays=""
for a in 30 60 90 120 150; do
  rays+=$(awk -v a="$a" -v cx="$cx" -v cy="$sun_y" 'BEGIN {
    t = a * atan2(0, -1) / 180
    printf "line %.1f,%.1f %.1f,%.1f ", cx + 360 * cos(t), cy - 360 * sin(t), cx + 480 * cos(t), cy - 480 * sin(t) }')
done
"$CONVERT" -size 2000x1900 xc:none \
  -fill black -stroke none \
  -draw "path 'M $((cx - r)),$sun_y A $r,$r 0 0,1 $((cx + r)),$sun_y Z'" \
  -fill none -stroke black -strokewidth 60 \
  -draw "stroke-linecap round $rays line 385,$horizon 1615,$horizon" \
  -stroke none -fill black -font "$WORD_FONT" -pointsize 400 \
  -gravity north -annotate +0+930 'Sunup' \
  -trim +repage "$tmp/mark.png"

# $1: colour, $2: box WxH the mark is fitted into, $3: output.
paint_mark() {
  "$CONVERT" "$tmp/mark.png" -resize "$2" -fill "$1" -colorize 100% "$3"
}

paint_mark "$DARK" 830x675 "$tmp/logo-mark.png"
"$CONVERT" -size 1024x1024 "xc:$LIGHT" "$tmp/logo-mark.png" -gravity center -composite \
  "${RGB_PNG[@]}" PNG24:web/logo.png

paint_mark "$LIGHT" 290x236 "$tmp/hero-mark.png"
"$CONVERT" -size 1200x629 "xc:$NIGHT" \
  "$tmp/hero-mark.png" -gravity north -geometry +0+150 -composite \
  \( -background none -fill "$LIGHT" -font "$TAGLINE_FONT" -pointsize 31 \
     label:'Daily weather summary delivered to you at Sunup' -trim +repage -resize 775x \) \
  -gravity north -geometry +0+450 -composite \
  "${RGB_PNG[@]}" PNG24:web/hero.png

# Maskable icons: a launcher may crop to the circle of 80% of the width, so
# the mark stays inside the square that circle holds; the field fills the
# whole icon. iOS rounds the corners of the touch icon only, so its mark may be larger.
for size in 192 512; do
  box=$((size * 56 / 100))
  paint_mark "$DARK" "${box}x${box}" "$tmp/icon-mark.png"
  "$CONVERT" -size "${size}x${size}" "xc:$LIGHT" "$tmp/icon-mark.png" -gravity center -composite \
    "${RGB_PNG[@]}" "PNG24:web/icon-$size.png"
done
paint_mark "$DARK" 140x140 "$tmp/touch-mark.png"
"$CONVERT" -size 180x180 "xc:$LIGHT" "$tmp/touch-mark.png" -gravity center -composite \
  "${RGB_PNG[@]}" PNG24:web/apple-touch-icon.png

# A browser tab shows the favicon at 16 x 16, where no lettering survives, so
# it is the sun and horizon alone, set on a 16-pixel grid and doubled: each
# pixel of the grid stays a whole pixel at either size.
favicon_mark='
................
.......##.......
.......##.......
.#............#.
..#..........#..
................
......####......
....########....
...##########...
..############..
..############..
................
################
################
................
................
'
{
  echo "P1 16 16"
  echo "$favicon_mark" | sed -e '/^$/d' -e 's/#/1 /g' -e 's/\./0 /g'
} >"$tmp/favicon-mark.pbm"
"$CONVERT" "$tmp/favicon-mark.pbm" -colorspace sRGB -type TrueColor \
  -fill "$DARK" -opaque black -fill "$LIGHT" -opaque white -filter point -resize 32x32 \
  "${RGB_PNG[@]}" PNG24:web/favicon.png

# The notification badge: Android draws it from its alpha alone, as small as
# 24 dp in the status bar, so it is the favicon's grid again, six times over,
# white on transparency.
"$CONVERT" "$tmp/favicon-mark.pbm" -negate -filter point -resize 96x96 \
  -alpha copy -fill white -colorize 100% -depth 8 -strip PNG32:web/badge-96.png
