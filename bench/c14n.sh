#!/usr/bin/env bash
# Canonicalising a 1.2 MB document: filigree (whole document, and through an
# XPath Filter 2.0 chain) side by side with xmllint --c14n on the same file,
# best of five runs each, parse included on both sides. filigree's whole
# canonical form is checked byte for byte against xmllint's first.
set -euo pipefail
BUILD_DIR=${TESSERA_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Namespaces, attributes to sort, escaped text, comments and PIs; about 1.2 MB.
python3 - "$work/doc.xml" <<'PY'
import sys
rows = []
for i in range(3580):
    rows.append(
        f'  <p:row xmlns:q="urn:q{i % 7}" z="{i}" a="a &amp; b" p:n="{i}">'
        f'<name xml:lang="de">Gr\u00fc\u00dfe &lt;{i}&gt;</name>'
        f'<q:v q:unit="eur">{i * 3}.50</q:v><!-- row {i} -->'
        + ('<skip>left out</skip>' if i % 10 == 0 else '')
        + f'<?note {i}?><text>{"lorem ipsum " * 12}</text></p:row>\n')
doc = ('<?xml version="1.0" encoding="UTF-8"?>\n<doc xmlns="urn:default" xmlns:p="urn:p">\n<body>\n'
       + ''.join(rows) + '</body>\n<tail/>\n</doc>\n')
open(sys.argv[1], 'w', encoding='utf-8').write(doc)
PY
printf 'document: %d bytes\n' "$(stat -c %s "$work/doc.xml")"

"$BUILD_DIR/bench/bench_c14n" "$work/doc.xml" "$work/filigree.c14n" | tee "$work/filigree.txt"
xmllint --c14n "$work/doc.xml" > "$work/xmllint.c14n"
if cmp -s "$work/filigree.c14n" "$work/xmllint.c14n"; then
    echo "canonical forms: identical"
else
    echo "canonical forms: DIFFER"
    exit 1
fi

best_ns=0
for _ in 1 2 3 4 5; do
    start=$(date +%s%N)
    xmllint --c14n "$work/doc.xml" > /dev/null
    end=$(date +%s%N)
    took=$((end - start))
    if [ "$best_ns" -eq 0 ] || [ "$took" -lt "$best_ns" ]; then best_ns=$took; fi
done
size=$(stat -c %s "$work/doc.xml")
awk -v ns="$best_ns" -v size="$size" 'BEGIN { ms = ns / 1e6; printf "xmllint  --c14n   %8.1f ms  %6.1f MiB/s  (process start included)\n", ms, size / 1048576 / (ms / 1000) }'
awk -v ns="$best_ns" '
    /^filigree whole/   { whole = $3 }
    /^filigree filter2/ { filter = $3 }
    END { xm = ns / 1e6; printf "ratio to xmllint: whole %.2fx, filter2 %.2fx (goal: within 2x)\n", whole / xm, filter / xm }
' "$work/filigree.txt"

# Text of 1, 10 and 60 MB in one text node (escapes in it): filigree's whole
# canonical form (best of five, parse included) beside xmllint --huge --c14n
# (best of five, process start included), byte for byte the same first. The
# time per MB shows whether the work grows linearly with the text.
# Goal: within 1.5x, and the same time per MB at every size.
printf '\n%-8s %12s %12s %12s %12s %8s\n' "text" "filigree ms" "xmllint ms" "filigree s/MB" "xmllint s/MB" "ratio"
for mb in 1 10 60; do
    python3 - "$work/text.xml" "$mb" <<'PY'
import sys
piece = "Lorem ipsum &amp; dolor &lt;sit&gt; amet, "
mb = int(sys.argv[2])
with open(sys.argv[1], "w") as f:
    f.write("<doc xmlns='urn:bench'><text>" + piece * (mb * 1024 * 1024 // len(piece) + 1) + "</text></doc>")
PY
    filigree_ms=$("$BUILD_DIR/bench/bench_c14n" "$work/text.xml" "$work/text-filigree.c14n" whole | awk '/^filigree whole/ { print $3 }')
    xmllint --huge --c14n "$work/text.xml" > "$work/text-xmllint.c14n"
    if ! cmp -s "$work/text-filigree.c14n" "$work/text-xmllint.c14n"; then
        echo "canonical forms of $mb MB of text: DIFFER"
        exit 1
    fi
    best_ns=0
    for _ in 1 2 3 4 5; do
        start=$(date +%s%N)
        xmllint --huge --c14n "$work/text.xml" > /dev/null
        end=$(date +%s%N)
        took=$((end - start))
        if [ "$best_ns" -eq 0 ] || [ "$took" -lt "$best_ns" ]; then best_ns=$took; fi
    done
    awk -v mb="$mb" -v c="$filigree_ms" -v ns="$best_ns" 'BEGIN {
        o = ns / 1e6
        printf "%5d MB %12.1f %12.1f %12.4f %12.4f %8.2f\n", mb, c, o, c / 1000 / mb, o / 1000 / mb, c / o }'
done
