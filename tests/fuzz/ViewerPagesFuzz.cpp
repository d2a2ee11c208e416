// The pages the secure viewer's store serves in place of a part: the markup
// allowlist of HTML and XHTML pages and the signed images put into them,
// XML parts as their markup, the source-text and large-text pages with
// their symbols, the notice and the image type test. PDF parts are left out: their rendering is the PDF
// module's.
//
// Input: one byte chooses the content type, the rest is split at each pair
// of NUL bytes; the first piece is the part's bytes, each further piece an
// image: its address, a NUL byte, its bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libs/common/Constants.h"
#include "securityLayer/token/viewer/SecureViewerDisplay.h"

namespace {

const int CONTENT_TYPES[] = {CONTENT_TEXT_PLAIN,      CONTENT_XHTML,        CONTENT_TEXT_XML, CONTENT_TEXT_HTML,
                             CONTENT_APPLICATION_XML, CONTENT_OCTET_STREAM, CONTENT_NONE};

std::vector<std::vector<unsigned char>> SplitAtDoubleNul(const uint8_t* data, size_t size)
{
    std::vector<std::vector<unsigned char>> pieces(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && i + 1 < size && data[i + 1] == 0) {
            pieces.emplace_back();
            ++i;
            continue;
        }
        pieces.back().push_back(data[i]);
    }
    return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const int contentType = CONTENT_TYPES[data[0] % (sizeof CONTENT_TYPES / sizeof CONTENT_TYPES[0])];
    auto pieces = SplitAtDoubleNul(data + 1, size - 1);
    std::vector<secureviewer::SignedImage> images;
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::vector<unsigned char>& piece = pieces[i];
        secureviewer::SignedImage image;
        size_t at = 0;
        while (at < piece.size() && piece[at] != 0) ++at;
        image.url.assign(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(at));
        if (at < piece.size()) image.data.assign(piece.begin() + static_cast<std::ptrdiff_t>(at) + 1, piece.end());
        secureviewer::ImageMimeType(image.data);
        images.push_back(std::move(image));
    }
    const std::vector<unsigned char>& part = pieces[0];
    secureviewer::MakeShownPage(contentType, part, images);
    // The part shown with a byte range cut out: the facts come from the signed bytes.
    const std::vector<unsigned char> shown(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(part.size() / 2));
    secureviewer::MakeShownPage(contentType, shown, images, &part);
    secureviewer::LargeTextPage(ContentTypeToMime(contentType), part, part);
    secureviewer::NoticePage(ContentTypeToMime(contentType), part);
    return 0;
}
