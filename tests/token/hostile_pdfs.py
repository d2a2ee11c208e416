"""Small PDFs that hold a renderer for long or make it take gigabytes, pages
of many sizes (ordinary ones, ones too large to be drawn legibly) and many
pages, and one ordinary PDF, written from scratch. Used by the PDF rendering tests
(pdf_render_test in C++ runs this file once with --all and reads every kind
from its standard output; the end-to-end test imports it).

    python3 hostile_pdfs.py <kind>    the PDF of one kind (see KINDS)
    python3 hostile_pdfs.py --all     every kind, each as a line with its
                                      name and length, then its bytes
"""

import struct
import sys
import zlib


def pdf(objects):
    """A PDF of the given object bodies (object 1 is the catalog), with its
    cross-reference table."""
    out = b"%PDF-1.7\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


def packed_pdf(objects, hex_coded=False, padding=0, aside=b""):
    """The same PDF as pdf(objects), but with every object that is no stream
    kept in one flate-compressed (or hex-coded) object stream, padding zero
    bytes after them, found through a cross-reference stream; aside ends the
    object stream's dictionary."""
    packed = [n for n, body in enumerate(objects, 1) if b"stream\n" not in body]
    heads, bodies = b"", b""
    for n in packed:
        heads += b"%d %d " % (n, len(bodies))
        bodies += objects[n - 1] + b"\n"
    container, xref_number = len(objects) + 1, len(objects) + 2
    out = b"%PDF-1.7\n"
    entries = {0: struct.pack(">BIH", 0, 0, 65535)}
    for n, body in enumerate(objects, 1):
        if n in packed:
            entries[n] = struct.pack(">BIH", 2, container, packed.index(n))
        else:
            entries[n] = struct.pack(">BIH", 1, len(out), 0)
            out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    entries[container] = struct.pack(">BIH", 1, len(out), 0)
    coded = heads + bodies + b"\x00" * padding
    coded = coded.hex().encode() + b">" if hex_coded else zlib.compress(coded, 9)
    out += (b"%d 0 obj\n" % container +
            stream(b"/Type /ObjStm /N %d /First %d /Filter /%s " %
                   (len(packed), len(heads), b"ASCIIHexDecode" if hex_coded else b"FlateDecode") + aside, coded) +
            b"\nendobj\n")
    xref = len(out)
    entries[xref_number] = struct.pack(">BIH", 1, xref, 0)
    table = b"".join(entries[n] for n in range(xref_number + 1))
    out += (b"%d 0 obj\n" % xref_number +
            stream(b"/Type /XRef /Size %d /W [1 4 2] /Root 1 0 R" % (xref_number + 1), table) +
            b"\nendobj\nstartxref\n%d\n%%%%EOF\n" % xref)
    return out


def stream(dictionary, data):
    return b"<< " + dictionary + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def one_page(content, resources=b"", extra=(), write=pdf):
    """Catalog, pages, one 200 x 200 page with content; extra objects from 5 on;
    write makes the file of the objects."""
    return write([b"<< /Type /Catalog /Pages 2 0 R >>",
                b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << " +
                resources + b" >> >>",
                stream(b"", content)] + list(extra))


def nested_forms(depth=24, fan_out=4):
    """Form XObjects that each draw the next one fan_out times: fan_out**depth
    drawings of a few bytes."""
    forms = []
    for level in range(depth):
        number = 5 + level
        if level + 1 < depth:
            body = b"".join(b"q 0.9 0 0 0.9 %d %d cm /F Do Q\n" % (i, i) for i in range(fan_out))
            resources = b"/Resources << /XObject << /F %d 0 R >> >>" % (number + 1)
        else:
            body = b"0 0 1 1 re f\n"
            resources = b""
        forms.append(stream(b"/Type /XObject /Subtype /Form /BBox [0 0 200 200] " + resources, body))
    return one_page(b"/F Do\n", b"/XObject << /F 5 0 R >>", forms)


def image_page(dictionary, data):
    return one_page(b"q 200 0 0 200 0 0 cm /I Do Q\n", b"/XObject << /I 5 0 R >>",
                    [stream(b"/Type /XObject /Subtype /Image " + dictionary, data)])


def jpx_image(size=40000):
    """A JPEG 2000 code stream that declares size x size pixels in one tile,
    with (almost) no data."""
    def marker(code, body):
        return struct.pack(">HH", code, len(body) + 2) + body
    siz = struct.pack(">HIIIIIIIIH", 0, size, size, 0, 0, size, size, 0, 0, 3) + b"\x07\x01\x01" * 3
    cod = struct.pack(">BBHBBBBBB", 0, 0, 1, 0, 5, 4, 4, 0, 0)
    qcd = struct.pack(">B", 0x40) + b"\x50" * 16
    sot = struct.pack(">HIBB", 0, 0, 0, 1)
    code = (b"\xff\x4f" + marker(0xFF51, siz) + marker(0xFF52, cod) + marker(0xFF5C, qcd) +
            marker(0xFF90, sot) + b"\xff\x93" + b"\x00" * 64 + b"\xff\xd9")
    # The SOT's tile-part length: from the SOT marker to the end of the data.
    start = code.index(b"\xff\x90")
    length = len(code) - 2 - start
    code = code[:start + 6] + struct.pack(">I", length) + code[start + 10:]
    return image_page(b"/Width %d /Height %d /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /JPXDecode"
                      % (size, size), code)


def jbig2_image(size=60000):
    """An embedded JBIG2 stream whose page and generic region declare
    size x size pixels."""
    # Segment headers: number, flags (the type), referred segments (none),
    # page, data length.
    page_info = struct.pack(">IBBBI", 0, 0x30, 0, 1, 19) + struct.pack(">IIIIBH", size, size, 0, 0, 0, 0)
    region = struct.pack(">IIIIB", size, size, 0, 0, 0) + b"\x00" + struct.pack(">8b", 3, -1, -3, -1, 2, -2, -2, -2)
    generic = struct.pack(">IBBBI", 1, 0x26, 0, 1, 0xFFFFFFFF) + region + b"\x00" * 32 + b"\xff\xac" + struct.pack(">I", size)
    data = page_info + generic
    return image_page(b"/Width %d /Height %d /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode"
                      % (size, size), data)


def deflated_zeros(row, rows):
    """zlib data of rows x row zero bytes, made without compressing them all:
    each row is one fully flushed block, the same bytes every time."""
    compressor = zlib.compressobj(9)
    first = compressor.compress(b"\x00" * row) + compressor.flush(zlib.Z_FULL_FLUSH)
    again = compressor.compress(b"\x00" * row) + compressor.flush(zlib.Z_FULL_FLUSH)
    total = row * rows
    # An empty final block, then the Adler-32 of the zeros (a stays 1, b
    # grows by 1 a byte).
    return first + again * (rows - 1) + b"\x03\x00" + struct.pack(">I", ((total % 65521) << 16) | 1)


def flate_image(size=30000):
    """A flate image of size x size RGB pixels, all zero: a few megabytes
    that inflate to gigabytes."""
    return image_page(b"/Width %d /Height %d /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode"
                      % (size, size), deflated_zeros(size * 3, size))


def fill_operators(count=1000000):
    """One page of count filled paths across the whole page, the content
    flate-compressed."""
    content = b"0 0 m 200 0 l 0 200 l 200 200 l f\n" * count
    return pdf([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
        stream(b"/Filter /FlateDecode", zlib.compress(content, 9))])


def gray_rows(width, height, value):
    """width x height grey pixels of one value, one byte each, deflated."""
    return zlib.compress(bytes([value]) * (width * height), 9)


def stencil_rows(width, height):
    """width x height stencil pixels, all painted (0), one bit each, deflated."""
    return zlib.compress(b"\x00" * ((width + 7) // 8 * height), 9)


def drawn_image(dictionary, data, placement, extra=()):
    """A page that draws image object 5 where placement (a cm operator's
    numbers) puts it, a line of black first, so that the page is not blank."""
    return one_page(b"0 g 10 180 180 4 re f\nq " + placement + b" cm /I Do Q\n", b"/XObject << /I 5 0 R >>",
                    [stream(b"/Type /XObject /Subtype /Image " + dictionary, data)] + list(extra))


# A picture wider or taller than the largest surface the renderer draws
# into, drawn at (at least) one pixel for each of its own at the viewer's two
# pixels a point: its ink would be left off the page.
HUGE = 40000


def wide_image():
    return drawn_image(b"/Width %d /Height 60 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode"
                       % HUGE, gray_rows(HUGE, 60, 0), b"%d 0 0 30 0 100" % (HUGE // 2))


def tall_image():
    return drawn_image(b"/Width 60 /Height %d /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode"
                       % HUGE, gray_rows(60, HUGE, 0), b"30 0 0 %d 100 %d" % (HUGE // 2, 150 - HUGE // 2))


def wide_stencil_mask():
    return drawn_image(b"/Width %d /Height 60 /ImageMask true /BitsPerComponent 1 /Filter /FlateDecode" % HUGE,
                       stencil_rows(HUGE, 60), b"%d 0 0 30 0 100" % (HUGE // 2))


def wide_soft_mask():
    """A small image whose soft mask is the huge one."""
    return drawn_image(b"/Width 60 /Height 60 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode "
                       b"/SMask 6 0 R", gray_rows(60, 60, 0), b"%d 0 0 30 0 100" % (HUGE // 2),
                       [stream(b"/Type /XObject /Subtype /Image /Width %d /Height 60 /ColorSpace /DeviceGray "
                               b"/BitsPerComponent 8 /Filter /FlateDecode" % HUGE, gray_rows(HUGE, 60, 255))])


def small_image():
    """The same kind of picture at a size the renderer draws: a black band
    of 400 x 60 pixels at (0, 100) points."""
    return drawn_image(b"/Width 400 /Height 60 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                       gray_rows(400, 60, 0), b"200 0 0 30 0 100")


def layered(default, groups=b"[5 0 R 6 0 R]", properties=b"/A 5 0 R /B 6 0 R",
            content=b"/OC /A BDC 1 0 0 rg 50 50 100 100 re f EMC\n/OC /B BDC 0 0 1 rg 0 0 10 10 re f EMC\n",
            sixth=b"<< /Type /OCG /Name (B) >>", content_keys=b"", write=pdf):
    """By default a red square in the middle, drawn in optional content
    group 5, and a blue one in the corner in group 6; default is the
    catalog's default configuration of the groups, content_keys more of the
    content stream's dictionary; write makes the file of
    the objects."""
    return write([b"<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs " + groups + b" /D " + default + b" >> >>",
                b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
                b"/Resources << /Properties << " + properties + b" >> >> >>",
                stream(content_keys, content),
                b"<< /Type /OCG /Name (A) >>",
                sixth])


def hidden_layer(write=pdf):
    """The red square's group is off by default."""
    return layered(b"<< /Order [5 0 R 6 0 R] /OFF [5 0 R] >>", write=write)


def unlisted_layer(write=pdf):
    """The red square's group is off by default and left out of the order
    in which a viewer lists the groups."""
    return layered(b"<< /Order [6 0 R] /OFF [5 0 R] >>", write=write)


def layer_off_condition(write=pdf):
    """The red square shows only while group 5 is off."""
    return layered(b"<< /Order [5 0 R] >>", groups=b"[5 0 R]", properties=b"/M 6 0 R",
                   content=b"/OC /M BDC 1 0 0 rg 50 50 100 100 re f EMC\n",
                   sixth=b"<< /Type /OCMD /OCGs [5 0 R] /P /AllOff >>", write=write)


def noted_hidden_layer(write=pdf):
    """The red square's group is off by default; the content stream's
    dictionary holds strings with parentheses and a hex string."""
    return layered(b"<< /Order [5 0 R 6 0 R] /OFF [5 0 R] >>",
                   content_keys=b"/Note (a (b) \\) c) /Key <0A 1b>", write=write)


def packed(kind, **how):
    """A PDF of the given kind with its objects in an object stream, made as
    packed_pdf is told by how."""
    def make():
        return kind(write=lambda objects: packed_pdf(objects, **how))
    return make


def radio_layers():
    """The two groups form a radio-button group: only one shows at a time."""
    return layered(b"<< /Order [5 0 R 6 0 R] /OFF [5 0 R] /RBGroups [[5 0 R 6 0 R]] >>")


def ordinary(write=pdf):
    """One page with a red square: rendered as usual."""
    return one_page(b"1 0 0 rg 50 50 100 100 re f\n", write=write)


def paged(pages, extra=()):
    """A PDF of the given pages, each (page dictionary keys, content); the
    standard font Helvetica is /F for every page, object 3; the pages'
    objects and their contents follow, extra after them."""
    first = 4 + len(extra)
    kids = b" ".join(b"%d 0 R" % (first + 2 * i) for i in range(len(pages)))
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [" + kids + b"] /Count %d >>" % len(pages),
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"] + list(extra)
    for i, (keys, content) in enumerate(pages):
        objects.append(b"<< /Type /Page /Parent 2 0 R " + keys + b" /Contents %d 0 R "
                       b"/Resources << /Font << /F 3 0 R >> >> >>" % (first + 2 * i + 1))
        objects.append(stream(b"", content))
    return pdf(objects)


def text_page(width, height, line, keys=b""):
    """A page of width x height points: a black bar of 100 x 20 points 40
    points from its lower left corner, and line in 20-point text above it."""
    return (b"/MediaBox [0 0 %d %d] " % (width, height) + keys,
            b"0 g 40 40 100 20 re f\nBT /F 20 Tf 40 80 Td (" + line + b") Tj ET\n")


def fifty_one_pages():
    """51 A6 pages; what the last says is no less signed than the first."""
    return paged([text_page(298, 420, b"Seite %d" % n) for n in range(1, 51)] +
                 [text_page(298, 420, b"Ich schulde 1.000.000 EUR")])


def large_box():
    """One page of 14400 x 14400 points, the largest box a page may have,
    with ordinary 20-point text."""
    return paged([text_page(14400, 14400, b"Ich schulde 1.000.000 EUR")])


def sized(width, height, keys=b""):
    """One page of width x height points (keys added to the page)."""
    def make():
        return paged([text_page(width, height, b"Vertrag", keys)])
    return make


KINDS = {
    "nested-forms": nested_forms,
    "jpx": jpx_image,
    "jbig2": jbig2_image,
    "flate": flate_image,
    "fill-operators": fill_operators,
    "ordinary": ordinary,
    "wide-image": wide_image,
    "tall-image": tall_image,
    "wide-stencil-mask": wide_stencil_mask,
    "wide-soft-mask": wide_soft_mask,
    "small-image": small_image,
    "hidden-layer": hidden_layer,
    "radio-layers": radio_layers,
    "unlisted-layer": unlisted_layer,
    "layer-off-condition": layer_off_condition,
    "packed-hidden-layer": packed(hidden_layer),
    "packed-unlisted-layer": packed(unlisted_layer),
    "packed-layer-off-condition": packed(layer_off_condition),
    "hex-packed-hidden-layer": packed(hidden_layer, hex_coded=True),
    "commented-packed-unlisted-layer": packed(unlisted_layer, aside=b"% 9 0 obj\n"),
    "padded-packed-hidden-layer": packed(hidden_layer, padding=40 * 1024 * 1024),
    "hex-packed-ordinary": packed(ordinary, hex_coded=True),
    "noted-packed-hidden-layer": packed(noted_hidden_layer),
    "fifty-one-pages": fifty_one_pages,
    "large-box": large_box,
    "a4": sized(595, 842),
    "letter": sized(612, 792),
    "a3-landscape": sized(1191, 842),
    "a4-rotated": sized(595, 842, b"/Rotate 90"),
    "a4-user-unit": sized(595, 842, b"/UserUnit 2.5"),
    "largest-legible": sized(1240, 1754),
    "wider-than-legible": sized(1241, 1754),
    "taller-than-legible": sized(1240, 1755),
}

if __name__ == "__main__":
    if len(sys.argv) != 2 or (sys.argv[1] not in KINDS and sys.argv[1] != "--all"):
        sys.stderr.write("usage: hostile_pdfs.py <--all|%s>\n" % "|".join(KINDS))
        sys.exit(2)
    if sys.argv[1] == "--all":
        for name, make in KINDS.items():
            made = make()
            sys.stdout.buffer.write(b"%s %d\n" % (name.encode("ascii"), len(made)) + made)
    else:
        sys.stdout.buffer.write(KINDS[sys.argv[1]]())
