// Image checks: hand-made GIF, JPEG, PNG and BMP bytes, and the image scan of XHTML.
#include <gtest/gtest.h>

#include "tests/xmlsig/FiligreeTestSupport.h"
#include "xmlsig/Images.h"

using namespace Filigree;

namespace {

using Bytes = std::vector<unsigned char>;

// Joins the parts in the order given, so each case reads as header, blocks, trailer; an empty list
// yields an empty vector.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The GIF pieces are joined by Cat in the case table below; the header alone is also cut to its
// first 14 bytes, which gives the case where the colour table runs past the end.
const Bytes kGifHeader = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF};
const Bytes kGifFrame = {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4C, 0x01, 0};
// Placed before two frames, this block gives the animated case, which loads but is not conform.
const Bytes kNetscape = {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0};
// A GIF carrying this comment block still loads and stays conform.
const Bytes kComment = {0x21, 0xFE, 3, 'a', 'b', 'c', 0};
const Bytes kTrailer = {0x3B};

// Builds one JPEG marker segment: 0xFF, the marker, a big-endian length that counts its own two
// bytes, then the payload filled with 0x11.
Bytes Segment(unsigned char marker, std::size_t payload)
{
    // For payload 14 the length is 16, written as 0x00 0x10; for 67 it is 69, written as 0x00
    // 0x45.
    Bytes s{0xFF, marker, static_cast<unsigned char>((payload + 2) >> 8), static_cast<unsigned char>(payload + 2)};
    s.resize(s.size() + payload, 0x11);
    return s;
}
const Bytes kSoi = {0xFF, 0xD8};
// Appended last to every JPEG case expected to load; the cut and bad-length cases leave it out.
const Bytes kSos = {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 0x3F, 0, 0xD0, 0xFF, 0xD1, 0xFF, 0xD9};

TEST(Images, Formats)
{
    Bytes truncatedLength = Cat({kSoi, {0xFF, 0xE0, 0x40, 0x00}});  // a segment longer than the data
    // loads is whether LoadImage returns an image at all; conform is checked only for images that
    // loaded, through IsSlConform.
    struct Case {
        const char* name;
        Bytes bytes;
        const char* url;
        bool loads;
        bool conform;
    } cases[] = {
        {"single-frame GIF", Cat({kGifHeader, kGifFrame, kTrailer}), "a.GIF", true, true},
        {"animated GIF", Cat({kGifHeader, kNetscape, kGifFrame, kGifFrame, kTrailer}), "a.gif", true, false},
        {"GIF with comment", Cat({kGifHeader, kComment, kGifFrame, kTrailer}), "a.gif", true, true},
        {"GIF cut before trailer", Cat({kGifHeader, kGifFrame}), "a.gif", false, false},
        {"GIF colour table past end", Bytes(kGifHeader.begin(), kGifHeader.begin() + 14), "a.gif", false, false},
        {"GIF decode size 1", Cat({kGifHeader, Bytes{0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0}, kTrailer}), "a.gif", false, false},
        {"GIF sub-block past end", Cat({kGifHeader, Bytes{0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 200, 1}}), "a.gif", false, false},
        {"JFIF JPEG", Cat({kSoi, Segment(0xE0, 14), Segment(0xDB, 67), kSos}), "a.jpg", true, true},
        {"EXIF JPEG", Cat({kSoi, Segment(0xE1, 30), kSos}), "a.jpeg", true, false},
        {"JPEG restart marker before scan", Cat({kSoi, Segment(0xD3, 2), kSos}), "a.jpe", true, false},
        {"JPEG length below 2", Cat({kSoi, Bytes{0xFF, 0xE0, 0, 1}}), "a.jpg", false, false},
        {"JPEG length past end", truncatedLength, "a.jpg", false, false},
        {"JPEG cut", Cat({kSoi, Segment(0xE0, 14)}), "a.jpg", false, false},
        {"not JPEG", Bytes{0xFF, 0xD9}, "a.jpg", false, false},
        {"empty JPEG", Bytes{}, "a.jpg", false, false},
        {"PNG", Bytes{0x89, 'P', 'N', 'G', 0, 0, 0, 0}, "a.png", true, true},
        {"BMP", Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "a.bmp", true, true},
        {"query after extension", Cat({kGifHeader, kGifFrame, kTrailer}), "a.gif?x=1", false, false},
        {"no extension", Cat({kGifHeader, kGifFrame, kTrailer}), "image", false, false},
    };
    // The extension is matched without regard to case (a.GIF loads) and .jpe counts as JPEG, but a
    // query after the extension, or no extension, refuses even bytes that form a good GIF.
    for (const Case& c : cases) {
        auto image = LoadImage(c.bytes, c.url);
        EXPECT_EQ(image != nullptr, c.loads) << c.name;
        if (image) {
            EXPECT_EQ(image->IsSlConform(), c.conform) << c.name;
        }
    }
}

// GoWalkDocument reads the text as XHTML and gathers img sources: the uppercase IMG element is not
// gathered, a.gif and A.GIF give one entry spelled A.GIF, and the list is not in document order.
TEST(Images, HtmlScan)
{
    std::vector<std::string> urls;
    ASSERT_TRUE(GoWalkDocument("<html xmlns='http://www.w3.org/1999/xhtml'><body><img src='a.gif'/>"
                               "<p><img src='b.png'/></p><img src='A.GIF'/><IMG SRC='c.jpg'/></body></html>",
                               urls));
    EXPECT_EQ(urls, (std::vector<std::string>{"A.GIF", "b.png"}));
    // A document without the XHTML namespace and with unclosed elements is refused.
    EXPECT_FALSE(GoWalkDocument("<html><img src='x.gif'>", urls));
}

// An HTML part is read as HTML (as the secure viewer reads it), an XHTML
// part with the entities of its known doctype as the program's table
// defines them; an image the part carries (a data: address) is part of its
// bytes, not fetched.
TEST(Images, HtmlPartsAreReadAsHtml)
{
    // Not well-formed XML: an unclosed meta, a bare attribute, an
    // unquoted value, a reference in an address.
    const std::string html =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Wappen</title></head><body>"
        "<img src=\"data:image/png;base64,iVBORw0KGgo=\" alt=\"Wappen\"><img src=logo.png>"
        "<IMG SRC=\"Logo.PNG\"><img src=\"a.gif?x=1&amp;y=2\" src=\"second.gif\" hidden>"
        "<!-- <img src=\"comment.gif\"> --><textarea><img src=\"text.gif\"></textarea></body></html>";
    // HtmlImageUrls reads the text as HTML: the data: address is kept as is, an unquoted value is
    // read, &amp; in a value becomes &, only the first of two src attributes counts, Logo.PNG is
    // not listed beside logo.png, and nothing inside the comment or the textarea is gathered.
    std::vector<std::string> urls;
    HtmlImageUrls(html, urls);
    EXPECT_EQ(urls, (std::vector<std::string>{"data:image/png;base64,iVBORw0KGgo=", "logo.png", "a.gif?x=1&y=2"}));

    // IsDataUrl ignores leading blanks and the case of the scheme, takes a bare data: as carried,
    // and wants data: at the start rather than anywhere in the address.
    for (const auto& [url, carried] : std::vector<std::pair<std::string, bool>>{
             {"data:image/png;base64,iVBORw0KGgo=", true},
             {" DATA:image/svg+xml,%3Csvg%3E", true},
             {"data:", true},
             {"http://example.org/data:x.png", false},
             {"dat:x", false},
             {"logo.png", false}})
        EXPECT_EQ(IsDataUrl(url), carried) << url;

    // The XHTML 1.0 Strict doctype is what lets &ndash; and &euro; in policy resolve; the same
    // body without it is refused.
    const std::string strict = "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
                               "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">";
    const std::string policy = "<html xmlns='http://www.w3.org/1999/xhtml'><body><p>1&ndash;3 &euro;</p>"
                               "<img src='wappen.png' alt=''/></body></html>";
    // Emptied of the addresses HtmlImageUrls gathered above before the walk below fills it.
    urls.clear();
    EXPECT_TRUE(GoWalkDocument(strict + policy, urls));
    EXPECT_EQ(urls, (std::vector<std::string>{"wappen.png"}));
    // Without a doctype that defines it the name is no entity.
    EXPECT_FALSE(GoWalkDocument(policy, urls));
}

}  // namespace
