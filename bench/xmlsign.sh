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
WITH_REQUEST=${WITH_REQUEST:-1} python3 - "$work" <<'PY'
import base64, os, sys
work = sys.argv[1]
sl = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#"
dsig = "http://www.w3.org/2000/09/xmldsig#"
piece = "Lorem ipsum &amp; dolor &lt;sit&gt; amet, "
filter2 = ("<dsig:Transform Algorithm='http://www.w3.org/2002/06/xmldsig-filter2'><xpf:XPath "
           "xmlns:xpf='http://www.w3.org/2002/06/xmldsig-filter2' Filter='intersect'>"
           "id('signed-data-1-1')/node()</xpf:XPath></dsig:Transform>")
decode = "<dsig:Transform Algorithm='http://www.w3.org/2000/09/xmldsig#base64'/>"
# The documents of this table, and those the end-to-end runs below post
# (their content files and xmlsec1's templates).
cases = [(kind, mb, "") for mb in (1, 10, 60) for kind in ("text", "base64")]
if os.environ.get("WITH_REQUEST", "1") == "1":
    cases += [("base64", mb, "e2e-") for mb in (1, 10, 45)] + [("text", mb, "e2e-") for mb in (1, 10, 40)]
for kind, mb, prefix in cases:
    doc = "<doc xmlns='urn:bench'><text>" + piece * (mb * 1024 * 1024 // len(piece) + 1) + "</text></doc>"
    data = b"Lorem ipsum dolor sit amet, " * (mb * 1024 * 1024 // 28 + 1)
    text = base64.b64encode(data).decode()
    content, mime, object_text, transforms = (
        ("<sl:XMLContent>" + doc + "</sl:XMLContent>", "application/xml", doc, filter2) if kind == "text" else
        ("<sl:Base64Content>" + text + "</sl:Base64Content>", "text/plain", text, decode))
    if prefix:
        open(os.path.join(work, "%s%s%d.content" % (prefix, kind, mb)), "wb").write(
            doc.encode() if kind == "text" else data)
    else:
        with open(os.path.join(work, "%s%d-request.xml" % (kind, mb)), "w") as f:
            f.write("<?xml version='1.0' encoding='UTF-8'?><sl:CreateXMLSignatureRequest xmlns:sl='" + sl + "'>"
                    "<sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier><sl:DataObjectInfo "
                    "Structure='enveloping'><sl:DataObject>" + content + "</sl:DataObject>"
                    "<sl:TransformsInfo><sl:FinalDataMetaInfo><sl:MimeType>" + mime + "</sl:MimeType>"
                    "</sl:FinalDataMetaInfo></sl:TransformsInfo></sl:DataObjectInfo></sl:CreateXMLSignatureRequest>")
    with open(os.path.join(work, "%s%s%d-template.xml" % (prefix, kind, mb)), "w") as f:
        f.write("<dsig:Signature xmlns:dsig='" + dsig + "' Id='signature-1-1'><dsig:SignedInfo>"
                "<dsig:CanonicalizationMethod Algorithm='http://www.w3.org/TR/2001/REC-xml-c14n-20010315'/>"
                "<dsig:SignatureMethod Algorithm='http://www.w3.org/2001/04/xmldsig-more#rsa-sha256'/>"
                "<dsig:Reference URI='#signed-data-1-1'><dsig:Transforms>" + transforms + "</dsig:Transforms>"
                "<dsig:DigestMethod Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/><dsig:DigestValue/>"
                "</dsig:Reference></dsig:SignedInfo><dsig:SignatureValue/><dsig:Object Id='signed-data-1-1'>" +
                object_text + "</dsig:Object></dsig:Signature>")
PY
least() {  # the lesser of two figures; an empty one counts as none
    awk -v a="$1" -v b="$2" 'BEGIN { if (a == "") print b; else if (b == "" || a + 0 <= b + 0) print a; else print b }'
}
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

# An XPath transform over a signature environment of 1, 5 and 10 MB, signed in
# place (SignatureLocation at the end of the document element) with URI="" and
# the transform alone, beside xmlsec1 --sign of the same document holding the
# same signature template in the same place: true(), and the usual
# not(ancestor-or-self::dsig:Signature). Processor time (user + system) of one
# whole process each, the two tools taking turns, the least of N_XPATH runs:
# processor time moves less with the machine's load than wall-clock time, and
# the least of several runs least of all. xmlsec1 evaluates the transform as
# one union of every node, whose time grows with the square of the document
# (5.3 s at 1 MB here, about four times as much at twice the size): its runs
# stop at XMLSEC_CPU_LIMIT seconds and count as at least that. Beside it,
# xmlsec1 with the enveloped-signature transform, which gives the node-set of
# not(ancestor-or-self::dsig:Signature) without XPath, in linear time.
# Goals: within 2x xmlsec1 at every size, and 10 MB no more than 12x 1 MB.
# WITH_XPATH=0 leaves this part out.
N_XPATH=${N_XPATH:-3}
XMLSEC_CPU_LIMIT=${XMLSEC_CPU_LIMIT:-120}
if [ "${WITH_XPATH:-1}" = 1 ]; then
python3 - "$work" <<'PY'
import os, sys
work = sys.argv[1]
sl = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#"
dsig = "http://www.w3.org/2000/09/xmldsig#"
transforms = {
    "true": "<dsig:Transform Algorithm='http://www.w3.org/TR/1999/REC-xpath-19991116'>"
            "<dsig:XPath xmlns:dsig='" + dsig + "'>true()</dsig:XPath></dsig:Transform>",
    "notsig": "<dsig:Transform Algorithm='http://www.w3.org/TR/1999/REC-xpath-19991116'>"
              "<dsig:XPath xmlns:dsig='" + dsig + "'>not(ancestor-or-self::dsig:Signature)</dsig:XPath>"
              "</dsig:Transform>",
    "enveloped": "<dsig:Transform Algorithm='" + dsig + "enveloped-signature'/>",
}
for mb in (1, 5, 10):
    rows = []
    size = 0
    i = 0
    while size < mb * 1000 * 1000:
        row = "<row n='%d'><name>Zeile %d</name><value>%s</value></row>" % (i, i, "x" * 40)
        rows.append(row)
        size += len(row)
        i += 1
    doc = "".join(rows)
    for name, transform in transforms.items():
        with open(os.path.join(work, "xpath-%s-%d-request.xml" % (name, mb)), "w") as f:
            f.write("<?xml version='1.0' encoding='UTF-8'?><sl:CreateXMLSignatureRequest xmlns:sl='" + sl + "'>"
                    "<sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier><sl:DataObjectInfo "
                    "Structure='detached'><sl:DataObject Reference=''/><sl:TransformsInfo><dsig:Transforms "
                    "xmlns:dsig='" + dsig + "'>" + transform + "</dsig:Transforms><sl:FinalDataMetaInfo>"
                    "<sl:MimeType>application/xml</sl:MimeType></sl:FinalDataMetaInfo></sl:TransformsInfo>"
                    "</sl:DataObjectInfo><sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent>"
                    "<doc xmlns='urn:bench'>" + doc + "</doc></sl:XMLContent></sl:SignatureEnvironment>"
                    "<sl:SignatureLocation xmlns:b='urn:bench' Index='" + str(len(rows)) + "'>/b:doc"
                    "</sl:SignatureLocation></sl:SignatureInfo></sl:CreateXMLSignatureRequest>")
        with open(os.path.join(work, "xpath-%s-%d-template.xml" % (name, mb)), "w") as f:
            f.write("<doc xmlns='urn:bench'>" + doc + "<dsig:Signature xmlns:dsig='" + dsig + "'><dsig:SignedInfo>"
                    "<dsig:CanonicalizationMethod Algorithm='http://www.w3.org/TR/2001/REC-xml-c14n-20010315'/>"
                    "<dsig:SignatureMethod Algorithm='http://www.w3.org/2001/04/xmldsig-more#rsa-sha256'/>"
                    "<dsig:Reference URI=''><dsig:Transforms>" + transform + "</dsig:Transforms>"
                    "<dsig:DigestMethod Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/><dsig:DigestValue/>"
                    "</dsig:Reference></dsig:SignedInfo><dsig:SignatureValue/></dsig:Signature></doc>")
PY
cpu() {  # processor seconds (user + system) of one run of the command; empty when it failed
    if /usr/bin/time -f '%U %S' -o "$work/cpu" "$@" > /dev/null 2> "$work/cpu.err"; then
        awk '{ printf "%.2f", $1 + $2 }' "$work/cpu"
    fi
}
xmlsec_cpu() {  # as cpu, for xmlsec1 under the processor-time limit: ">limit" when it was reached
    local t
    t=$(cpu sh -c 'ulimit -t "$0"; exec "$@"' "$XMLSEC_CPU_LIMIT" "${xmlsec[@]}" "$1")
    if [ -n "$t" ]; then echo "$t"; else echo ">$XMLSEC_CPU_LIMIT"; fi
}
printf '\n%-44s %10s %10s %7s %11s\n' "XPath transform, least processor s of $N_XPATH" "tessera" "xmlsec1" "ratio" "enveloped"
for name in true notsig; do
    expr=$([ "$name" = true ] && echo 'true()' || echo 'not(ancestor-or-self::dsig:Signature)')
    for mb in 1 5 10; do
        ours="" theirs="" enveloped="" failed=0
        for _ in $(seq "$N_XPATH"); do
            t=$(cpu "$BUILD_DIR/bench/bench_xmlsign" "$work/card.json" "$work/xpath-$name-$mb-request.xml" 1)
            [ -n "$t" ] || failed=1
            ours=$(least "$ours" "$t")
            case "$theirs" in
            ">"*) ;;  # past the limit once: not run again
            *) t=$(xmlsec_cpu "$work/xpath-$name-$mb-template.xml")
               case "$t" in ">"*) theirs=$t ;; *) theirs=$(least "$theirs" "$t") ;; esac ;;
            esac
            enveloped=$(least "$enveloped" "$(cpu "${xmlsec[@]}" "$work/xpath-enveloped-$mb-template.xml")")
        done
        [ "$failed" = 0 ] || { ours="failed"; sed -n 1,3p "$work/cpu.err"; }
        awk -v e="$expr, $mb MB" -v c="$ours" -v o="$theirs" -v v="$enveloped" 'BEGIN {
            ratio = "-"
            if (c != "failed") ratio = sprintf(substr(o, 1, 1) == ">" ? "<%.2f" : "%.2f", c / substr(o, substr(o, 1, 1) == ">" ? 2 : 1))
            printf "%-44s %10s %10s %7s %11s\n", e, c, o, ratio, v }'
        eval "xpath_${name}_$mb=\$ours"
    done
    awk -v a="$(eval echo "\$xpath_${name}_1")" -v b="$(eval echo "\$xpath_${name}_10")" -v e="$expr" 'BEGIN {
        if (a > 0 && b > 0) printf "%-44s %10.1f (goal <= 12)\n", "10 MB / 1 MB", b / a }'
done
fi

# Documents signed end to end by the real program (bench/xmlsign_request.py),
# each beside xmlsec1 --sign of the same document signed the same way: text
# of 1, 10 and 45 MB as Base64Content (45 MB is a post of 60 MB, the largest
# the server's cap of 64 MB takes) and text with escapes of 1, 10 and 40 MB as
# XMLContent (40 MB, urlencoded, is a post of about 60 MB).
if [ "${WITH_REQUEST:-1}" = 1 ]; then
    script=$(cd "$(dirname "$0")" && pwd)/xmlsign_request.py
    for case in base64:1 base64:10 base64:45 text:1 text:10 text:40; do
        kind=${case%%:*}
        mb=${case##*:}
        start=$(date +%s%N)
        "${xmlsec[@]}" "$work/e2e-$kind$mb-template.xml"
        end=$(date +%s%N)
        printf '\n%s, %d MB, end to end\n' "$kind" "$mb"
        # The real program binds the fixed ports: run it in a network namespace of its own.
        TESSERA_BUILD_DIR="$BUILD_DIR" unshare --net sh -c "ip link set lo up && xvfb-run -a python3 '$script' \
            '$kind' '$work/e2e-$kind$mb.content' '$(( (end - start) / 1000000 ))'"
    done
fi
