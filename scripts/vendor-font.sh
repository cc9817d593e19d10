#!/usr/bin/env bash
# Copies the Geist typeface (variable, weights 100 to 900, upright; the latin
# and latin-ext subsets) from the npm package @fontsource-variable/geist, at
# the version pinned in package.json, into web/fonts/ with its licence (SIL
# Open Font License 1.1). Each file's name carries the first 10 hexadecimal
# digits of the SHA-256 of its bytes, so the site can let browsers keep it for
# a year: new bytes get a new name, and this script points style.css at it.
# Not part of the build: run it by hand after changing the package's version
# and commit what it writes.
set -euo pipefail
cd "$(dirname "$0")/.."

pkg=node_modules/@fontsource-variable/geist
[ -f "$pkg/package.json" ] || npm install --no-audit --no-fund --loglevel=error
version=$(node -p "require('./$pkg/package.json').version")

mkdir -p web/fonts
rm -f web/fonts/*.woff2
for subset in latin latin-ext; do
  src=$pkg/files/geist-$subset-wght-normal.woff2
  hash=$(sha256sum "$src" | cut -c1-10)
  name=geist-$subset.$hash.woff2
  cp "$src" "web/fonts/$name"
  grep -Eq "/fonts/geist-$subset\.[0-9a-f]+\.woff2" web/style.css ||
    { echo "web/style.css has no @font-face for /fonts/geist-$subset.*.woff2" >&2; exit 1; }
  sed -i -E "s#/fonts/geist-$subset\.[0-9a-f]+\.woff2#/fonts/$name#" web/style.css
done
cp "$pkg/LICENSE" web/fonts/OFL.txt
cat >web/fonts/README <<TEXT
Geist, variable weight 100-900, upright, latin and latin-ext subsets:
files/geist-{latin,latin-ext}-wght-normal.woff2 of the npm package
@fontsource-variable/geist $version, copied by scripts/vendor-font.sh.
Licence: OFL.txt (SIL Open Font License 1.1).
TEXT
echo "web/fonts: Geist from @fontsource-variable/geist $version"
