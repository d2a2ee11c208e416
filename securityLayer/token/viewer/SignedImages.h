// Signed images put into their page.
//
// The page's own bytes are kept; only the values of the image addresses
// change. Where the page's markup is read here, it is read as the view's
// parser reads it; where the two could differ, an address is rather left
// as it is (the view's content policy then shows no image) than text of
// the page changed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "securityLayer/token/viewer/ViewerPages.h"

namespace secureviewer {

class PdfRequestBudget;

// An HTML or XHTML page with the addresses of its images replaced by data:
// addresses of their signed bytes, in the page's own bytes. An image that
// is not signed, or whose pixels would take too much memory to draw (or
// whose pixel size cannot be read, or a side of which is longer than the
// view's decoder of its type draws), loses its address and says so in its
// alternative text. Nothing when the page references no image, or (XHTML)
// does not parse as XML, or (HTML) is UTF-16 text, whose bytes are not
// read here. The places of one page that show images take at most 64 MiB
// together, each its pixels decoded or its bytes, whichever is more; the
// copies of image bytes that the pages of one request hold take the picture
// bytes of request, when given, which rendered PDF pages take as well.
std::optional<ShownPage> PageWithSignedImages(int contentType, const std::vector<unsigned char>& signedBytes,
                                              const std::vector<SignedImage>& images,
                                              PdfRequestBudget* request = nullptr);

// The MIME type of image bytes by their signature (PNG, GIF, JPEG, BMP);
// empty for anything else.
std::string ImageMimeType(const std::vector<unsigned char>& data);

}  // namespace secureviewer
