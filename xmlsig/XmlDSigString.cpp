/*
 * Converts text between UTF-8 and the UTF-16 units of XMLCh strings, and offers small helpers for
 * BOM detection, paths, ASCII case folding, replacement, percent-decoding and NCName checks.
 * Decoding goes through NextCodePoint and encoding through AppendUtf8; Convert serves both the
 * lenient ToUtf16, which writes U+FFFD for bad input, and the strict Utf8ToUtf16, which gives up.
 * XmlDSigString keeps its text as UTF-8 and hands out a fresh UTF-16 copy on each ToXMLCh call.
 */
#include "xmlsig/XmlDSigString.h"

#include <cstring>

#include "xmlsig/FiligreeLog.h"

namespace Filigree {

namespace {

// Writes c as one to four UTF-8 bytes chosen by its range; c is assumed to be at most U+10FFFF, as
// every caller here produces.
void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one UTF-8 sequence at text[i]; advances i. False for an invalid sequence
// (overlong forms, surrogates and values above U+10FFFF included).
bool NextCodePoint(std::string_view text, std::size_t& i, char32_t& c)
{
    const auto b0 = static_cast<unsigned char>(text[i]);
    int extra;
    char32_t min;
    if (b0 < 0x80) {
        c = b0;
        ++i;
        return true;
    } else if ((b0 & 0xE0) == 0xC0) {
        // The lead byte gives both the payload bits and the number of continuation bytes; min is
        // the smallest value that needs this length, so overlong forms fail the final check.
        c = b0 & 0x1F, extra = 1, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        c = b0 & 0x0F, extra = 2, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        c = b0 & 0x07, extra = 3, min = 0x10000;
    } else {
        ++i;
        return false;
    }
    // A sequence cut off by the end of the text consumes the rest of it.
    if (i + extra >= text.size()) {
        i = text.size();
        return false;
    }
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Stopping at the bad byte, not past it, lets the next call look at it again as a
            // possible lead byte.
            i += k;
            return false;
        }
        c = (c << 6) | (b & 0x3F);
    }
    i += extra + 1;
    // The range checks come after all bytes are consumed, so i always moves past the whole
    // rejected sequence.
    return c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

// UTF-8 to UTF-16; false on the first invalid sequence when strict.
bool Convert(std::string_view text, std::u16string& out, bool strict)
{
    // Never more UTF-16 units than UTF-8 bytes: the text is written into
    // room made once, runs of ASCII without a decode each.
    out.resize(text.size());
    char16_t* const begin = out.data();
    char16_t* o = begin;
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII bytes map to one unit each without a decode.
        while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
            *o++ = static_cast<char16_t>(text[i++]);
        if (i == text.size())
            break;
        char32_t c;
        if (!NextCodePoint(text, i, c)) {
            if (strict)
                return false;
            // In lenient mode each rejected sequence becomes a single U+FFFD.
            c = 0xFFFD;
        }
        if (c >= 0x10000) {
            // Splits into a surrogate pair, e.g. U+1F600 gives 0xF600, then 0xD800+0x3D = 0xD83D
            // and 0xDC00+0x200 = 0xDE00.
            c -= 0x10000;
            *o++ = static_cast<char16_t>(0xD800 + (c >> 10));
            *o++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            *o++ = static_cast<char16_t>(c);
        }
    }
    // Trims the room made up front down to the units actually written.
    out.resize(static_cast<std::size_t>(o - begin));
    return true;
}

}  // namespace

std::string ToUtf8(const char16_t* text, std::size_t length)
{
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < 0x80) {
            // A run of ASCII goes over as it is.
            std::size_t end = i + 1;
            while (end < length && text[end] < 0x80)
                ++end;
            const std::size_t start = out.size();
            out.resize(start + (end - i));
            char* o = out.data() + start;
            for (; i < end; ++i)
                *o++ = static_cast<char>(text[i]);
            // The inner loop already moved i past the run; this undoes the outer loop's increment.
            --i;
            continue;
        }
        char32_t c = text[i];
        // A high surrogate followed by a low one joins into one code point; any other surrogate is
        // replaced by U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::string ToUtf8(const XMLCh* text)
{
    if (!text)
        return {};
    return ToUtf8(text, std::char_traits<char16_t>::length(text));
}

std::u16string ToUtf16(std::string_view text)
{
    std::u16string out;
    Convert(text, out, false);
    return out;
}

void XmlDSigString::Set(const XMLCh* text)
{
    if (!text) {
        LogError("Pointer is null");
        return;
    }
    text_ = ToUtf8(text);
}

const XMLCh* XmlDSigString::ToXMLCh()
{
    // Each call appends a new conversion of text_ and returns a pointer into that latest copy.
    transcoded_.push_back(ToUtf16(text_));
    return transcoded_.back().c_str();
}

const XMLCh* XmlDSigString::ToXMLCh(std::string text)
{
    Set(std::move(text));
    return ToXMLCh();
}

std::string Utf16ToUtf8(const char16_t* text) { return ToUtf8(text); }

std::size_t Utf8ToUtf16(const std::string& text, char16_t* buffer, std::size_t n)
{
    // The buffer is zeroed before anything can fail, so on a zero return it holds no partial
    // output.
    if (buffer)
        std::fill(buffer, buffer + n, u'\0');
    std::u16string converted;
    if (!Convert(text, converted, true))
        return 0;
    // With a null buffer the call only reports how many units the text needs.
    if (!buffer)
        return converted.size();
    // A result of exactly n units fills the buffer with no zero after it.
    if (converted.size() > n)
        return 0;
    std::copy(converted.begin(), converted.end(), buffer);
    return converted.size();
}

std::string DetectBomEncoding(const unsigned char* d, std::size_t n)
{
    if (!d)
        return {};
    if (n >= 3 && d[0] == 0xEF && d[1] == 0xBB && d[2] == 0xBF)
        return "UTF-8";
    if (n >= 2 && d[0] == 0xFE && d[1] == 0xFF)
        return "UTF-16BE";
    // FF FE 00 00 is tested before the plain FF FE case, or UTF-32LE text would be reported as
    // UTF-16LE.
    if (n >= 4 && d[0] == 0xFF && d[1] == 0xFE && d[2] == 0 && d[3] == 0)
        return "UTF-32LE";
    if (n >= 2 && d[0] == 0xFF && d[1] == 0xFE)
        return "UTF-16LE";
    if (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0xFE && d[3] == 0xFF)
        return "UTF-32BE";
    return {};
}

std::u16string DetectBomEncodingWide(const unsigned char* data, std::size_t length)
{
    const std::string name = DetectBomEncoding(data, length);
    // The names are plain ASCII, so widening each byte gives the same name in UTF-16.
    return std::u16string(name.begin(), name.end());
}

std::string CombinePath(const std::string& directory, const std::string& name)
{
    std::string out = directory;
    if (name.empty())
        return out;
    if (!out.empty() && out.back() != '/' && out.back() != '\\')
        out += '/';
    // Only one leading separator of name is dropped: "dir" and "/a" give "dir/a", and an empty
    // directory with "/a" gives "a".
    out += (name[0] == '/' || name[0] == '\\') ? name.substr(1) : name;
    return out;
}

std::string FileNameOfPath(const std::string& path)
{
    // Any backslash wins over slashes, so "a\b/c" gives "b/c".
    std::size_t pos = path.rfind('\\');
    if (pos == std::string::npos)
        pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string AsciiLower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

int CompareIgnoreCase(const std::string& a, const std::string& b)
{
    // strcmp stops at an embedded NUL; the result is folded to -1, 0 or 1.
    const int r = std::strcmp(AsciiLower(a).c_str(), AsciiLower(b).c_str());
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool LessIgnoreCase(const std::string& a, const std::string& b) { return AsciiLower(a) < AsciiLower(b); }

bool StrStartsWithNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && AsciiLower(text.substr(0, prefix.size())) == AsciiLower(prefix);
}

std::string StrReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return text;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Skipping past the inserted text keeps it from being matched again, so replacing "a" by
        // "aa" ends.
        pos += to.size();
    }
    return text;
}

std::string PercentDecode(const std::string& text)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a '%' with two hex digits is decoded, e.g. "%41b" gives "Ab"; anything else is
        // copied unchanged and decoded bytes are not scanned again.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool IsNcName(const std::string& text)
{
    if (text.empty())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Any byte from 0x80 up counts as a letter, so non-ASCII names pass unchecked; a colon is
        // always refused.
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
        const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (i == 0 ? !letter : !(letter || other))
            return false;
    }
    return true;
}

}  // namespace Filigree
