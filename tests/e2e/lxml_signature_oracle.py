# What an independent XML stack (lxml, run by /usr/bin/python3) makes of a
# signature, for the checks that xmlsec1 cannot do: the canonical form of
# SignedInfo, of every element that a same-document "#Id" reference names,
# and the output of the XSLT stylesheet held by a reference's transform
# applied to a source document, documents loaded by document() served from
# local files. argv: signature file, JSON file {"source": path or "",
# "urls": {url: path}}. Prints JSON with Base64 values.
import base64
import json
import sys

from lxml import etree

DSIG = "http://www.w3.org/2000/09/xmldsig#"
XSLT_URI = "http://www.w3.org/TR/1999/REC-xslt-19991116"


class MappedUrls(etree.Resolver):
    def __init__(self, urls):
        super().__init__()
        self.urls = urls

    def resolve(self, url, pubid, context):
        if url in self.urls:
            return self.resolve_filename(self.urls[url], context)
        return None


def b64(data):
    return base64.b64encode(data).decode("ascii")


signature_path, options_path = sys.argv[1], sys.argv[2]
with open(options_path, encoding="utf-8") as f:
    options = json.load(f)
plain = etree.XMLParser(no_network=True, resolve_entities=False)
# The whole document canonicalised first: that drops namespace declarations
# that repeat one in scope, which lxml's form of a lone subtree would keep.
tree = etree.ElementTree(etree.fromstring(etree.tostring(etree.parse(signature_path, plain), method="c14n"), plain))
result = {"signed_info": b64(etree.tostring(tree.find(".//{%s}SignedInfo" % DSIG), method="c14n")), "ids": {}}
for element in tree.iter():
    if isinstance(element.tag, str) and element.get("Id"):
        result["ids"][element.get("Id")] = b64(etree.tostring(element, method="c14n"))
transform = tree.find(".//{%s}Transform[@Algorithm='%s']" % (DSIG, XSLT_URI))
if transform is not None and options.get("source"):
    parser = etree.XMLParser(no_network=True)
    parser.resolvers.add(MappedUrls(options.get("urls", {})))
    stylesheet = etree.fromstring(etree.tostring(transform[0]), parser)
    xslt = etree.XSLT(stylesheet, access_control=etree.XSLTAccessControl.DENY_WRITE)
    source = etree.parse(options["source"], parser)
    result["xslt"] = b64(bytes(xslt(source)))
json.dump(result, sys.stdout)
