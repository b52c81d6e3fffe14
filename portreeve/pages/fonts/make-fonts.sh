#!/bin/sh
# Regenerates the two embedded web fonts: Open Sans regular (400) and bold (700) from Debian's
# fonts-open-sans, cut to Latin-1 and common punctuation and packed as WOFF with fonttools'
# pyftsubset (Debian package fonttools). Open Sans is under the Apache License 2.0.
set -eu
cd "$(dirname "$0")"
src=/usr/share/fonts/truetype/open-sans
for pair in 400:Regular 700:Bold; do
  weight=${pair%%:*} name=${pair#*:}
  pyftsubset "$src/OpenSans-$name.ttf" --flavor=woff --layout-features='kern,liga' \
    --unicodes="U+0020-007E,U+00A0-00FF,U+2013-2014,U+2018-201D,U+2022,U+2026,U+20AC" \
    --output-file="open-sans-$weight.woff"
done
