// The viewer's own pages: what the store serves in place of a part, and the
// frame, texts and facts every page of the viewer's own shares.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace secureviewer {

// A signed image of a page: the address the page references it by and its
// signed bytes.
struct SignedImage {
    std::string url;
    std::vector<unsigned char> data;
};

// A page the store serves in place of the signed bytes.
struct ShownPage {
    std::string mimeType;  // served with "; charset=utf-8"
    std::vector<unsigned char> body;
    // The content policy's style sources the page needs beyond the
    // viewer's own stylesheets (ContentSecurityPolicy).
    std::string styleSources{};
    // A laid-out part's text as the markup check read it, which the page the
    // view draws must show; none for a page of the viewer's own.
    std::optional<std::string> text{};
    // The width of the widest picture of a PDF's pages in it, pixels; 0 for
    // a page without such pictures.
    int widestPicture = 0;
};

// format with its first "%s" replaced by value.
std::string Format(const std::string& format, const std::string& value);
// Multi-value form of Format: each "%s" in turn takes the next value.
std::string FormatEach(const std::string& format, const std::vector<std::string>& values);

// A data: address of bytes of the MIME type.
std::string DataUrl(const std::string& mimeType, const std::vector<unsigned char>& bytes);

// An HTML page of the viewer's own: a title, a heading and the body given.
ShownPage HtmlPage(const std::string& title, const std::string& body);

// The facts that identify the signed bytes: MIME type, size and SHA-256.
std::string FactsTable(const std::string& mimeType, const std::vector<unsigned char>& signedBytes);

// Lower-case hexadecimal SHA-256 of data.
std::string Sha256Hex(const std::vector<unsigned char>& data);

}  // namespace secureviewer
