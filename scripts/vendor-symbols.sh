#!/usr/bin/env bash
# Copies MET Norway's weather symbols (the Yr set, SVG) from the npm package
# @yr/weather-symbols, at the version pinned in package.json, into
# web/symbols/ with its licence (MIT). Each file is named by the
# Locationforecast symbol_code it stands for ("rainshowers_day.svg"), so the
# pages need no table of their own: the package numbers its files ("05d.svg")
# and names them in dist/locales/en.json ("rain showers"), which spelled
# without blanks is the symbol_code, apart from two codes that MET spells
# with "lights". Not part of the build: run it by hand after changing the
# package's version and commit what it writes.
set -euo pipefail
cd "$(dirname "$0")/.."

pkg=node_modules/@yr/weather-symbols
[ -f "$pkg/package.json" ] || npm install --no-audit --no-fund --loglevel=error
version=$(node -p "require('./$pkg/package.json').version")

rm -rf web/symbols
mkdir -p web/symbols
PKG=$pkg node -e '
const fs = require("fs");
const pkg = process.env.PKG;
const names = JSON.parse(fs.readFileSync(pkg + "/dist/locales/en.json", "utf8"));
const spelled = { lightsleetshowersandthunder: "lightssleetshowersandthunder",
                  lightsnowshowersandthunder: "lightssnowshowersandthunder" };
const variants = { d: "_day", n: "_night", m: "_polartwilight" };
let count = 0;
for (const file of fs.readdirSync(pkg + "/dist/svg")) {
  const m = /^(\d\d)([dnm]?)\.svg$/.exec(file);
  if (!m) continue;
  const name = names["s" + m[1]];
  if (!name) throw new Error("no name for " + file);
  let code = name.replace(/ /g, "");
  code = (spelled[code] || code) + (m[2] ? variants[m[2]] : "");
  fs.copyFileSync(pkg + "/dist/svg/" + file, "web/symbols/" + code + ".svg");
  count++;
}
if (count < 80) throw new Error("only " + count + " symbols found");
'
cp "$pkg/LICENSE" web/symbols/LICENSE
cat >web/symbols/README <<TEXT
MET Norway's weather symbols (the Yr set): dist/svg/*.svg of the npm package
@yr/weather-symbols $version, renamed to the Locationforecast symbol_code
each stands for by scripts/vendor-symbols.sh.
Licence: LICENSE (MIT).
TEXT
echo "web/symbols: $(ls web/symbols/*.svg | wc -l) symbols from @yr/weather-symbols $version"
