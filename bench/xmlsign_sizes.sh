#!/usr/bin/env bash
# The six documents of xmlsign.sh's size table (text with escapes as the XML
# content of the request, text as its Base64Content, at 1, 10 and 60 MB),
# signed by `filigree` alone (bench_xmlsign: the command's library calls, the
# virtual card and the paste) beside `xmlsec1 --sign` of the same document
# signed the same way. Each tool runs N times, the tools taking turns; every
# run is timed and its peak resident memory taken (/usr/bin/time %M), and the
# least of each is printed: the least moves least with a shared machine's
# load. BASELINE=<build dir> adds a second build's bench_xmlsign (e.g. main's)
# as a third tool in the same turns, so before and after meet the same load.
# Goals: within 1.5x xmlsec1 in time and 3x in peak memory.
# Usage: bench/xmlsign_sizes.sh [kind+size ...], e.g. base64-60 text-1.
set -euo pipefail
BUILD_DIR=${TESSERA_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
N=${N:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$BUILD_DIR/data/virtualcard/profiles/starcos-3.4.json" "$work/card.json"
chmod 600 "$work/card.json"
rows=("$@")
[ ${#rows[@]} -gt 0 ] || rows=(text-1 text-10 text-60 base64-1 base64-10 base64-60)
python3 - "$work" "${rows[@]}" <<'PY'
import base64, json, os, sys
work = sys.argv[1]
card = json.load(open(os.path.join(work, "card.json")))["cards"]["card"]
key = next(o["keyPem"] for o in card["objects"] if o["label"] == "SK.CH.SIG")
fd = os.open(os.path.join(work, "key.pem"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
os.write(fd, key.encode())
os.close(fd)
sl = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#"
dsig = "http://www.w3.org/2000/09/xmldsig#"
piece = "Lorem ipsum &amp; dolor &lt;sit&gt; amet, "
filter2 = ("<dsig:Transform Algorithm='http://www.w3.org/2002/06/xmldsig-filter2'><xpf:XPath "
           "xmlns:xpf='http://www.w3.org/2002/06/xmldsig-filter2' Filter='intersect'>"
           "id('signed-data-1-1')/node()</xpf:XPath></dsig:Transform>")
decode = "<dsig:Transform Algorithm='http://www.w3.org/2000/09/xmldsig#base64'/>"
# The same documents as xmlsign.sh's size table.
for row in sys.argv[2:]:
    kind, mb = row.split("-")
    mb = int(mb)
    if kind == "text":
        doc = "<doc xmlns='urn:bench'><text>" + piece * (mb * 1024 * 1024 // len(piece) + 1) + "</text></doc>"
        content, mime, object_text, transforms = ("<sl:XMLContent>" + doc + "</sl:XMLContent>", "application/xml",
                                                  doc, filter2)
    else:
        data = b"Lorem ipsum dolor sit amet, " * (mb * 1024 * 1024 // 28 + 1)
        text = base64.b64encode(data).decode()
        content, mime, object_text, transforms = ("<sl:Base64Content>" + text + "</sl:Base64Content>", "text/plain",
                                                  text, decode)
    with open(os.path.join(work, row + "-request.xml"), "w") as f:
        f.write("<?xml version='1.0' encoding='UTF-8'?><sl:CreateXMLSignatureRequest xmlns:sl='" + sl + "'>"
                "<sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier><sl:DataObjectInfo "
                "Structure='enveloping'><sl:DataObject>" + content + "</sl:DataObject>"
                "<sl:TransformsInfo><sl:FinalDataMetaInfo><sl:MimeType>" + mime + "</sl:MimeType>"
                "</sl:FinalDataMetaInfo></sl:TransformsInfo></sl:DataObjectInfo></sl:CreateXMLSignatureRequest>")
    with open(os.path.join(work, row + "-template.xml"), "w") as f:
        f.write("<dsig:Signature xmlns:dsig='" + dsig + "' Id='signature-1-1'><dsig:SignedInfo>"
                "<dsig:CanonicalizationMethod Algorithm='http://www.w3.org/TR/2001/REC-xml-c14n-20010315'/>"
                "<dsig:SignatureMethod Algorithm='http://www.w3.org/2001/04/xmldsig-more#rsa-sha256'/>"
                "<dsig:Reference URI='#signed-data-1-1'><dsig:Transforms>" + transforms + "</dsig:Transforms>"
                "<dsig:DigestMethod Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/><dsig:DigestValue/>"
                "</dsig:Reference></dsig:SignedInfo><dsig:SignatureValue/><dsig:Object Id='signed-data-1-1'>" +
                object_text + "</dsig:Object></dsig:Signature>")
PY

# One run of a command: "<ms> <peak KiB>". The time is what bench_xmlsign
# prints (its signing work, as in xmlsign.sh), for xmlsec1 the whole process.
run() {
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$work/peak" "$@" > "$work/out"
    end=$(date +%s%N)
    if [ -s "$work/out" ]; then
        printf '%.1f %s\n' "$(cat "$work/out")" "$(cat "$work/peak")"
    else
        echo "$(awk -v ns=$((end - start)) 'BEGIN { printf "%.1f", ns / 1e6 }') $(cat "$work/peak")"
    fi
}
least() {  # the lesser of two figures; an empty one counts as none
    awk -v a="$1" -v b="$2" 'BEGIN { if (a == "") print b; else if (b == "" || a + 0 <= b + 0) print a; else print b }'
}
tools=(after)
[ -n "${BASELINE:-}" ] && tools=(before after)
tools+=(xmlsec1)
command_of() {  # the command line of tool $1 for row $2
    case $1 in
    before) echo "$BASELINE/bench/bench_xmlsign $work/card.json $work/$2-request.xml 1" ;;
    after) echo "$BUILD_DIR/bench/bench_xmlsign $work/card.json $work/$2-request.xml 1" ;;
    xmlsec1) echo "xmlsec1 --sign --privkey-pem $work/key.pem --id-attr:Id Object --output $work/signed.xml \
$work/$2-template.xml" ;;
    esac
}
printf '%-10s' "document"
for t in "${tools[@]}"; do printf ' %10s %9s' "$t ms" "MB"; done
printf ' %7s %7s\n' "time" "memory"
for row in "${rows[@]}"; do
    declare -A ms=() mb=()
    for _ in $(seq "$N"); do
        for t in "${tools[@]}"; do
            # shellcheck disable=SC2046
            read -r time kib < <(run $(command_of "$t" "$row"))
            ms[$t]=$(least "${ms[$t]:-}" "$time")
            mb[$t]=$(least "${mb[$t]:-}" "$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')")
        done
    done
    printf '%-10s' "$row"
    for t in "${tools[@]}"; do printf ' %10s %9s' "${ms[$t]}" "${mb[$t]}"; done
    awk -v c="${ms[after]}" -v o="${ms[xmlsec1]}" -v cm="${mb[after]}" -v om="${mb[xmlsec1]}" \
        'BEGIN { printf " %7.2f %7.2f\n", c / o, cm / om }'
    unset ms mb
done
echo "(ms: bench_xmlsign's signing work, xmlsec1's whole process; MB: peak resident; ratios: after to xmlsec1)"
