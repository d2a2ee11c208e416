#!/usr/bin/env bash
# A CreateXMLSignatureRequest over a 1.2 MB XML document (enveloping): the
# command's filigree calls, the card signature through the virtual card and the
# paste, side by side with `xmlsec1 --sign` of the same document enveloped the
# same way with the same key (taken from the card profile). Mean time per
# signature over N runs, the two tools taking turns so that both meet the same
# load on a shared machine, and the peak resident memory of one run each.
# The same is measured for a one-row document: the difference is the memory
# the 1.2 MB document itself costs each tool, apart from the libraries and
# start-up of its process.
# Goal: within 1.5x in time and 2x in peak memory.
set -euo pipefail
BUILD_DIR=${TESSERA_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
N=${N:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$BUILD_DIR/data/virtualcard/profiles/starcos-3.4.json" "$work/card.json"
chmod 600 "$work/card.json"
python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
card = json.load(open(os.path.join(work, "card.json")))["cards"]["card"]
key = next(o["keyPem"] for o in card["objects"] if o["label"] == "SK.CH.SIG")
fd = os.open(os.path.join(work, "key.pem"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
os.write(fd, key.encode())
os.close(fd)
sl = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#"
dsig = "http://www.w3.org/2000/09/xmldsig#"
for name, count in (("", 14000), ("small-", 1)):
    rows = "".join("<row n='%d'><name>Zeile %d</name><value>%s</value></row>" % (i, i, "x" * 40)
                   for i in range(count))
    doc = "<doc xmlns='urn:bench'>" + rows + "</doc>"
    with open(os.path.join(work, name + "request.xml"), "w") as f:
        f.write("<?xml version='1.0' encoding='UTF-8'?><sl:CreateXMLSignatureRequest xmlns:sl='" + sl + "'>"
                "<sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier><sl:DataObjectInfo "
                "Structure='enveloping'><sl:DataObject><sl:XMLContent>" + doc + "</sl:XMLContent></sl:DataObject>"
                "<sl:TransformsInfo><sl:FinalDataMetaInfo><sl:MimeType>application/xml</sl:MimeType>"
                "</sl:FinalDataMetaInfo></sl:TransformsInfo></sl:DataObjectInfo></sl:CreateXMLSignatureRequest>")
    with open(os.path.join(work, name + "template.xml"), "w") as f:
        f.write("<dsig:Signature xmlns:dsig='" + dsig + "' Id='signature-1-1'><dsig:SignedInfo>"
                "<dsig:CanonicalizationMethod Algorithm='http://www.w3.org/TR/2001/REC-xml-c14n-20010315'/>"
                "<dsig:SignatureMethod Algorithm='http://www.w3.org/2001/04/xmldsig-more#rsa-sha256'/>"
                "<dsig:Reference URI='#signed-data-1-1'><dsig:Transforms><dsig:Transform "
                "Algorithm='http://www.w3.org/2002/06/xmldsig-filter2'><xpf:XPath "
                "xmlns:xpf='http://www.w3.org/2002/06/xmldsig-filter2' Filter='intersect'>"
                "id('signed-data-1-1')/node()</xpf:XPath></dsig:Transform></dsig:Transforms>"
                "<dsig:DigestMethod Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/><dsig:DigestValue/>"
                "</dsig:Reference></dsig:SignedInfo><dsig:SignatureValue/><dsig:Object Id='signed-data-1-1'>" + doc +
                "</dsig:Object></dsig:Signature>")
PY
printf 'request size     %8d bytes\n' "$(stat -c %s "$work/request.xml")"

xmlsec=(xmlsec1 --sign --privkey-pem "$work/key.pem" --id-attr:Id Object --output "$work/signed.xml")
peak() {  # peak resident KiB of one run of the command
    /usr/bin/time -f '%M' -o "$work/peak" "$@" > /dev/null
    cat "$work/peak"
}
filigree_kib=$(peak "$BUILD_DIR/bench/bench_xmlsign" "$work/card.json" "$work/request.xml" 1)
filigree_small_kib=$(peak "$BUILD_DIR/bench/bench_xmlsign" "$work/card.json" "$work/small-request.xml" 1)
xmlsec_kib=$(peak "${xmlsec[@]}" "$work/template.xml")
xmlsec_small_kib=$(peak "${xmlsec[@]}" "$work/small-template.xml")

filigree_ms=0
xmlsec_ms=0
for _ in $(seq "$N"); do
    ms=$("$BUILD_DIR/bench/bench_xmlsign" "$work/card.json" "$work/request.xml" 1)
    filigree_ms=$(awk -v a="$filigree_ms" -v b="$ms" 'BEGIN { printf "%.3f", a + b }')
    start=$(date +%s%N)
    "${xmlsec[@]}" "$work/template.xml"
    end=$(date +%s%N)
    xmlsec_ms=$(awk -v a="$xmlsec_ms" -v ns=$((end - start)) 'BEGIN { printf "%.3f", a + ns / 1e6 }')
done
awk -v c="$filigree_ms" -v o="$xmlsec_ms" -v n="$N" -v cm="$filigree_kib" -v om="$xmlsec_kib" \
    -v cs="$filigree_small_kib" -v os="$xmlsec_small_kib" 'BEGIN {
    c /= n; o /= n
    printf "                 time/signature  peak memory  one-row document  the document\n"
    printf "tessera request  %10.3f ms  %8d KiB  %12d KiB  %8d KiB\n", c, cm, cs, cm - cs
    printf "xmlsec1 --sign   %10.3f ms  %8d KiB  %12d KiB  %8d KiB\n", o, om, os, om - os
    printf "ratio time       %8.2f (goal <= 1.5)\n", c / o
    printf "ratio memory     %8.2f whole process, %.2f the document (goal <= 2)\n", cm / om, (cm - cs) / (om - os) }'

# Documents of 1, 10 and 60 MB signed the same way by both tools: text with
# escapes in it as the XML content of the request, and text as its
# Base64Content (decoded by a Base64 transform on both sides). The least time
# of N_TEXT runs each, the two tools taking turns (the least moves least with
# a shared machine's load), the time per MB (the same at every size when the
# work grows linearly with the document), and the peak resident memory of one
# run each. Goal: within 1.5x xmlsec1 in time, and linear.
N_TEXT=${N_TEXT:-3}
python3 - "$work" <<'PY'
import base64, os, sys
work = sys.argv[1]
sl = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#"
dsig = "http://www.w3.org/2000/09/xmldsig#"
piece = "Lorem ipsum &amp; dolor &lt;sit&gt; amet, "
filter2 = ("<dsig:Transform Algorithm='http://www.w3.org/2002/06/xmldsig-filter2'><xpf:XPath "
           "xmlns:xpf='http://www.w3.org/2002/06/xmldsig-filter2' Filter='intersect'>"
           "id('signed-data-1-1')/node()</xpf:XPath></dsig:Transform>")
decode = "<dsig:Transform Algorithm='http://www.w3.org/2000/09/xmldsig#base64'/>"
for mb in (1, 10, 60):
    doc = "<doc xmlns='urn:bench'><text>" + piece * (mb * 1024 * 1024 // len(piece) + 1) + "</text></doc>"
    text = base64.b64encode(b"Lorem ipsum dolor sit amet, " * (mb * 1024 * 1024 // 28 + 1)).decode()
    for kind, content, mime, object_text, transforms in (
            ("text", "<sl:XMLContent>" + doc + "</sl:XMLContent>", "application/xml", doc, filter2),
            ("base64", "<sl:Base64Content>" + text + "</sl:Base64Content>", "text/plain", text, decode)):
        with open(os.path.join(work, "%s%d-request.xml" % (kind, mb)), "w") as f:
            f.write("<?xml version='1.0' encoding='UTF-8'?><sl:CreateXMLSignatureRequest xmlns:sl='" + sl + "'>"
                    "<sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier><sl:DataObjectInfo "
                    "Structure='enveloping'><sl:DataObject>" + content + "</sl:DataObject>"
                    "<sl:TransformsInfo><sl:FinalDataMetaInfo><sl:MimeType>" + mime + "</sl:MimeType>"
                    "</sl:FinalDataMetaInfo></sl:TransformsInfo></sl:DataObjectInfo></sl:CreateXMLSignatureRequest>")
        with open(os.path.join(work, "%s%d-template.xml" % (kind, mb)), "w") as f:
            f.write("<dsig:Signature xmlns:dsig='" + dsig + "' Id='signature-1-1'><dsig:SignedInfo>"
                    "<dsig:CanonicalizationMethod Algorithm='http://www.w3.org/TR/2001/REC-xml-c14n-20010315'/>"
                    "<dsig:SignatureMethod Algorithm='http://www.w3.org/2001/04/xmldsig-more#rsa-sha256'/>"
                    "<dsig:Reference URI='#signed-data-1-1'><dsig:Transforms>" + transforms + "</dsig:Transforms>"
                    "<dsig:DigestMethod Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/><dsig:DigestValue/>"
                    "</dsig:Reference></dsig:SignedInfo><dsig:SignatureValue/><dsig:Object Id='signed-data-1-1'>" +
                    object_text + "</dsig:Object></dsig:Signature>")
PY
least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'; }
printf '\n%-12s %11s %11s %12s %12s %6s %12s %12s\n' "document" "tessera ms" "xmlsec1 ms" "tessera s/MB" \
    "xmlsec1 s/MB" "ratio" "tessera KiB" "xmlsec1 KiB"
for kind in text base64; do
    for mb in 1 10 60; do
        filigree_ms=""
        xmlsec_ms=""
        for _ in $(seq "$N_TEXT"); do
            filigree_ms=$(least "$filigree_ms" \
                "$("$BUILD_DIR/bench/bench_xmlsign" "$work/card.json" "$work/$kind$mb-request.xml" 1)")
            start=$(date +%s%N)
            "${xmlsec[@]}" "$work/$kind$mb-template.xml"
            end=$(date +%s%N)
            xmlsec_ms=$(least "$xmlsec_ms" "$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e6 }')")
        done
        filigree_kib=$(peak "$BUILD_DIR/bench/bench_xmlsign" "$work/card.json" "$work/$kind$mb-request.xml" 1)
        xmlsec_kib=$(peak "${xmlsec[@]}" "$work/$kind$mb-template.xml")
        awk -v k="$kind" -v mb="$mb" -v c="$filigree_ms" -v o="$xmlsec_ms" -v cm="$filigree_kib" -v om="$xmlsec_kib" \
            'BEGIN { printf "%-6s %2d MB %11.1f %11.1f %12.4f %12.4f %6.2f %12d %12d\n", k, mb, c, o,
                     c / 1000 / mb, o / 1000 / mb, c / o, cm, om }'
    done
done

# 45 MB of text as Base64Content (a post of 60 MB) signed end to end by the
# real program (bench/xmlsign_request.py), beside xmlsec1 --sign of the same
# Base64 content enveloped and decoded by a Base64 transform.
if [ "${WITH_REQUEST:-1}" = 1 ]; then
    python3 - "$work" <<'PY'
import base64, os, sys
work = sys.argv[1]
text = b"Lorem ipsum dolor sit amet, " * (45 * 1024 * 1024 // 28)
open(os.path.join(work, "text45.txt"), "wb").write(text)
dsig = "http://www.w3.org/2000/09/xmldsig#"
with open(os.path.join(work, "base64-template.xml"), "w") as f:
    f.write("<dsig:Signature xmlns:dsig='" + dsig + "' Id='signature-1-1'><dsig:SignedInfo>"
            "<dsig:CanonicalizationMethod Algorithm='http://www.w3.org/TR/2001/REC-xml-c14n-20010315'/>"
            "<dsig:SignatureMethod Algorithm='http://www.w3.org/2001/04/xmldsig-more#rsa-sha256'/>"
            "<dsig:Reference URI='#signed-data-1-1'><dsig:Transforms><dsig:Transform "
            "Algorithm='http://www.w3.org/2000/09/xmldsig#base64'/></dsig:Transforms>"
            "<dsig:DigestMethod Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/><dsig:DigestValue/>"
            "</dsig:Reference></dsig:SignedInfo><dsig:SignatureValue/><dsig:Object Id='signed-data-1-1'>" +
            base64.b64encode(text).decode() + "</dsig:Object></dsig:Signature>")
PY
    start=$(date +%s%N)
    "${xmlsec[@]}" "$work/base64-template.xml"
    end=$(date +%s%N)
    script=$(cd "$(dirname "$0")" && pwd)/xmlsign_request.py
    # The real program binds the fixed ports: run it in a network namespace of its own.
    TESSERA_BUILD_DIR="$BUILD_DIR" unshare --net sh -c \
        "ip link set lo up && xvfb-run -a python3 '$script' '$work/text45.txt' '$(( (end - start) / 1000000 ))'"
fi
