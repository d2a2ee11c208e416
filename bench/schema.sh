#!/usr/bin/env bash
# Schema validation of a 5 MB CreateXMLSignatureRequest (engine readers vs
# xmllint --schema on the same schema folder) and an XSLT transform of a 5 MB
# document (XsltTransform vs xsltproc), best of five runs each. The transform
# outputs are compared in canonical form (xmllint --c14n) first.
set -euo pipefail
BUILD_DIR=${TESSERA_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import base64, os, sys
work = sys.argv[1]
sl = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#"
chunk = base64.b64encode(os.urandom(3 * 1024 * 256)).decode()  # 1 MiB of Base64
objects = []
for i in range(5):
    objects.append(
        '<sl:DataObjectInfo Structure="detached"><sl:DataObject Reference="urn:d%d">'
        '<sl:Base64Content>%s</sl:Base64Content></sl:DataObject><sl:TransformsInfo>'
        '<sl:FinalDataMetaInfo><sl:MimeType>application/octet-stream</sl:MimeType>'
        '</sl:FinalDataMetaInfo></sl:TransformsInfo></sl:DataObjectInfo>' % (i, chunk))
request = ('<?xml version="1.0" encoding="UTF-8"?><sl:CreateXMLSignatureRequest xmlns:sl="%s">'
           '<sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier>%s'
           '</sl:CreateXMLSignatureRequest>' % (sl, ''.join(objects)))
open(os.path.join(work, "request.xml"), "w").write(request)
rows = ''.join('<row n="%d"><name>Eintrag %d</name><value>%d</value><text>%s</text></row>\n'
               % (i, i, i * 7, "lorem ipsum dolor " * 6) for i in range(27000))
open(os.path.join(work, "doc.xml"), "w").write('<?xml version="1.0" encoding="UTF-8"?><doc>\n%s</doc>\n' % rows)
open(os.path.join(work, "style.xsl"), "w").write(
    '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
    '<xsl:output method="xml" encoding="UTF-8"/>'
    '<xsl:template match="/"><table><xsl:apply-templates select="doc/row"/></table></xsl:template>'
    '<xsl:template match="row"><tr class="r{@n}"><td><xsl:value-of select="name"/></td>'
    '<td><xsl:value-of select="value * 2"/></td><td><xsl:value-of select="string-length(text)"/></td></tr>'
    '</xsl:template></xsl:stylesheet>')
PY
printf 'request: %d bytes, document: %d bytes\n' "$(stat -c %s "$work/request.xml")" "$(stat -c %s "$work/doc.xml")"

"$BUILD_DIR/bench/bench_schema" "$work/request.xml" "$work/doc.xml" "$work/style.xsl" "$work/ours.xml" |
    tee "$work/ours.txt"
xsltproc "$work/style.xsl" "$work/doc.xml" > "$work/xsltproc.xml"
if [ "$(xmllint --c14n "$work/ours.xml" | sha256sum)" = "$(xmllint --c14n "$work/xsltproc.xml" | sha256sum)" ]; then
    echo "transform outputs: identical in canonical form"
else
    echo "transform outputs: DIFFER"
    exit 1
fi

best() {  # best wall time of five runs of the command, in ns
    local best_ns=0 start end took
    for _ in 1 2 3 4 5; do
        start=$(date +%s%N)
        "$@" > /dev/null 2>&1
        end=$(date +%s%N)
        took=$((end - start))
        if [ "$best_ns" -eq 0 ] || [ "$took" -lt "$best_ns" ]; then best_ns=$took; fi
    done
    echo "$best_ns"
}
lint_ns=$(best xmllint --noout --nonet --schema "$BUILD_DIR/schema/Core-1.2.xsd" "$work/request.xml")
proc_ns=$(best xsltproc "$work/style.xsl" "$work/doc.xml")
awk -v ns="$lint_ns" 'BEGIN { printf "xmllint --schema %8.1f ms  (process start and schema load included)\n", ns / 1e6 }'
awk -v ns="$proc_ns" 'BEGIN { printf "xsltproc         %8.1f ms  (process start included)\n", ns / 1e6 }'
awk -v lint="$lint_ns" -v proc="$proc_ns" '
    /^tessera validate/ { validate = $3 }
    /^tessera xslt/     { xslt = $3 }
    END { printf "ratio: validate %.2fx xmllint, xslt %.2fx xsltproc (goal: within 2x)\n",
                 validate / (lint / 1e6), xslt / (proc / 1e6) }
' "$work/ours.txt"
