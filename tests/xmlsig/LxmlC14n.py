# Canonical form of a subtree (or document) by lxml, the oracle for forms that
# xmllint cannot produce. argv: file, apex XPath, flags...
import sys
from lxml import etree
path, apex = sys.argv[1], sys.argv[2]
flags = sys.argv[3:]
parser = etree.XMLParser(resolve_entities=True, attribute_defaults=True, load_dtd=False, no_network=True,
                         remove_blank_text=False)
tree = etree.parse(path, parser)
exclusive = "exclusive" in flags
comments = "comments" in flags
prefixes = None
for f in flags:
    if f.startswith("prefixes="):
        prefixes = [p for p in f[9:].split(",") if p]
node = tree if apex == "/" else tree.xpath(apex)[0]
out = etree.tostring(node, method="c14n", exclusive=exclusive, with_comments=comments,
                     inclusive_ns_prefixes=prefixes)
sys.stdout.buffer.write(out)
