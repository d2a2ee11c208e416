// Images shown by signed HTML: which URLs it shows, and whether an image's
// bytes are a GIF, JPEG, PNG or BMP that may be signed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Filigree {

class SLImage {
public:
    virtual ~SLImage() = default;
    // True when the bytes are an image of the class's format.
    virtual bool Load(const std::vector<unsigned char>& bytes) = 0;
    // True when the loaded image may be signed.
    virtual bool IsSlConform() const { return true; }

protected:
    std::vector<unsigned char> bytes_;
};

// A single-frame GIF without application extension conforms.
class GifImage : public SLImage {
public:
    bool Load(const std::vector<unsigned char>& bytes) override;
    bool IsSlConform() const override { return !applicationExtension_ && !imageCountNotOne_; }

private:
    bool ReadHeader();
    bool ReadImage();
    bool SkipSubBlocks();
    bool SkipColorTable(unsigned char packed);
    bool Byte(unsigned char& b);
    bool Word(unsigned& w);
    std::size_t position_ = 0;
    bool applicationExtension_ = false;
    bool imageCountNotOne_ = false;
};

// A JPEG without APPn (n > 0), TMP, JPG, JPGn or RSTn markers before its scan conforms.
class JpegImage : public SLImage {
public:
    bool Load(const std::vector<unsigned char>& bytes) override;
    bool IsSlConform() const override { return !forbiddenMarker_; }

private:
    bool forbiddenMarker_ = false;
    std::size_t position_ = 0;
};

class PngImage : public SLImage {
public:
    bool Load(const std::vector<unsigned char>& bytes) override;
};

class BmpImage : public SLImage {
public:
    bool Load(const std::vector<unsigned char>& bytes) override;
};

// The image class chosen by the URL's extension, loaded with bytes; none when
// the extension is unknown or the bytes are not of that format.
std::shared_ptr<SLImage> LoadImage(const std::vector<unsigned char>& bytes, const std::string& url);

// Adds the src URLs of the img elements of an XHTML document to urls (from the
// end of the document to its beginning; a URL equal to one already listed,
// ignoring case, is skipped). False when the document does not parse.
bool GoWalkDocument(const std::string& document, std::vector<std::string>& urls);

// Adds the src URLs of the img elements of an HTML document, read as the
// HTML tokenizer reads it (HtmlTags.h, as the secure viewer reads it), to
// urls in document order; a URL equal to one already listed, ignoring case,
// is skipped.
void HtmlImageUrls(const std::string& document, std::vector<std::string>& urls);

// Whether an image URL is a data: address: the image is then part of the
// document's own bytes, signed with them.
bool IsDataUrl(const std::string& url);

}  // namespace Filigree
