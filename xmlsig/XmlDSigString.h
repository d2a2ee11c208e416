// Text layer of filigree: UTF-8 inside the library, UTF-16 (XMLCh) at the XML
// libraries. Every conversion is explicit UTF-8 <-> UTF-16, never locale
// dependent, so the process may run under the C locale.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>

#include <xercesc/util/XercesDefs.hpp>

namespace Filigree {

// Base of the library's classes that must not be copied.
class Uncopyable {
public:
    Uncopyable() = default;
    virtual ~Uncopyable() = default;
    Uncopyable(const Uncopyable&) = delete;
    Uncopyable& operator=(const Uncopyable&) = delete;
};

// UTF-16 (as the XML libraries hold it) to UTF-8. A null pointer gives the
// empty text; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(const XMLCh* text);
std::string ToUtf8(const char16_t* text, std::size_t length);
// UTF-8 to UTF-16; invalid byte sequences become U+FFFD.
std::u16string ToUtf16(std::string_view text);

// A UTF-8 text with UTF-16 copies for the XML libraries; the copies live as
// long as the object.
class XmlDSigString : public Uncopyable {
public:
    XmlDSigString() = default;
    explicit XmlDSigString(const XMLCh* text) { Set(text); }
    explicit XmlDSigString(std::string text) : text_(std::move(text)) {}

    // A null pointer logs "Pointer is null" and keeps the text.
    void Set(const XMLCh* text);
    void Set(std::string text) { text_ = std::move(text); }
    // A new UTF-16 copy of the text, owned by this object.
    const XMLCh* ToXMLCh();
    const XMLCh* ToXMLCh(std::string text);
    const std::string& Text() const { return text_; }

private:
    std::string text_;
    std::list<std::u16string> transcoded_;
};

// The UTF-8 form of a zero-terminated UTF-16 text; empty for null.
std::string Utf16ToUtf8(const char16_t* text);
// Converts UTF-8 into buffer (n characters, cleared first). Returns the
// characters written; with a null buffer the characters needed. 0 for invalid
// UTF-8 or a buffer that is too small. A result of exactly n is not terminated.
std::size_t Utf8ToUtf16(const std::string& text, char16_t* buffer, std::size_t n);

// Encoding named by a byte-order mark: "UTF-8", "UTF-16BE", "UTF-32LE",
// "UTF-16LE", "UTF-32BE", else empty. Reads at most four of length bytes.
std::string DetectBomEncoding(const unsigned char* data, std::size_t length);
std::u16string DetectBomEncodingWide(const unsigned char* data, std::size_t length);

// Joins directory and name with exactly one "/" (a leading separator of the
// name is dropped; an empty name adds nothing).
std::string CombinePath(const std::string& directory, const std::string& name);
// The part after the last "\", else after the last "/", else the whole path.
std::string FileNameOfPath(const std::string& path);

// ASCII case folding only: -1, 0 or 1.
int CompareIgnoreCase(const std::string& a, const std::string& b);
bool LessIgnoreCase(const std::string& a, const std::string& b);
struct LessNoCase {
    bool operator()(const std::string& a, const std::string& b) const { return LessIgnoreCase(a, b); }
};
std::string AsciiLower(std::string text);
bool StrStartsWithNoCase(const std::string& text, const std::string& prefix);
std::string StrReplaceAll(std::string text, const std::string& from, const std::string& to);
// Percent escapes (two hex digits) decoded; "+" and everything else stay.
std::string PercentDecode(const std::string& text);
// True for a non-empty XML NCName (ASCII letters, digits, "_", "-", ".", and
// any non-ASCII character; no colon, quote or blank).
bool IsNcName(const std::string& text);

}  // namespace Filigree
