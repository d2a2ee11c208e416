#!/usr/bin/env bash
# A CreateXMLSignatureRequest over a 1.2 MB XML document (enveloping): the
# command's filigree calls, the card signature through the virtual card and the
# paste, side by side with `xmlsec1 --sign` of the same document enveloped the
# same way with the same key (taken from the card profile). Mean time per
# signature over N runs and the peak resident memory of one run each.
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
rows = "".join("<row n='%d'><name>Zeile %d</name><value>%s</value></row>" % (i, i, "x" * 40)
               for i in range(14000))
doc = "<doc xmlns='urn:bench'>" + rows + "</doc>"
sl = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#"
with open(os.path.join(work, "request.xml"), "w") as f:
    f.write("<?xml version='1.0' encoding='UTF-8'?><sl:CreateXMLSignatureRequest xmlns:sl='" + sl + "'>"
            "<sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier><sl:DataObjectInfo "
            "Structure='enveloping'><sl:DataObject><sl:XMLContent>" + doc + "</sl:XMLContent></sl:DataObject>"
            "<sl:TransformsInfo><sl:FinalDataMetaInfo><sl:MimeType>application/xml</sl:MimeType>"
            "</sl:FinalDataMetaInfo></sl:TransformsInfo></sl:DataObjectInfo></sl:CreateXMLSignatureRequest>")
dsig = "http://www.w3.org/2000/09/xmldsig#"
with open(os.path.join(work, "template.xml"), "w") as f:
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

/usr/bin/time -f '%M' -o "$work/filigree.mem" \
    "$BUILD_DIR/bench/bench_xmlsign" "$work/card.json" "$work/request.xml" 1 > /dev/null
filigree_ms=$("$BUILD_DIR/bench/bench_xmlsign" "$work/card.json" "$work/request.xml" "$N")

/usr/bin/time -f '%M' -o "$work/xmlsec.mem" \
    xmlsec1 --sign --privkey-pem "$work/key.pem" --id-attr:Id Object --output "$work/signed.xml" "$work/template.xml"
start=$(date +%s%N)
for _ in $(seq "$N"); do
    xmlsec1 --sign --privkey-pem "$work/key.pem" --id-attr:Id Object --output "$work/signed.xml" "$work/template.xml"
done
end=$(date +%s%N)
xmlsec_ms=$(awk -v ns=$((end - start)) -v n="$N" 'BEGIN { printf "%.3f", ns / 1e6 / n }')
awk -v c="$filigree_ms" -v o="$xmlsec_ms" -v cm="$(cat "$work/filigree.mem")" -v om="$(cat "$work/xmlsec.mem")" 'BEGIN {
    printf "tessera request  %8.3f ms  %8d KiB peak\nxmlsec1 --sign   %8.3f ms  %8d KiB peak\n", c, cm, o, om
    printf "ratio time       %8.2f (goal <= 1.5)\nratio memory     %8.2f (goal <= 2)\n", c / o, cm / om }'
