/*
 * Converts text between byte charsets, UTF-8 and the XML parser's UTF-16 strings. ICU's detector
 * names a charset, and ToUtf8 converts only bytes that are not already well-formed UTF-8.
 * ConvertToUtf8 keeps ICU's default handling of undefined bytes and cuts the result at the first
 * NUL, while DecodeExactlyToUtf8 fails on them instead. XMLChToString and XMLChHolder::Transcode
 * convert between UTF-16 and UTF-8 by hand, turning ill-formed input into U+FFFD. XMLChHolder
 * keeps every buffer it returns, so its pointers stay valid until the holder is destroyed.
 */
#include "libs/common/Charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/unistr.h>

#include <climits>
#include <cstring>

namespace {

// Substituted for ill-formed input in both directions, UTF-8 to UTF-16 and UTF-16 to UTF-8.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point of well-formed UTF-8 at pos and advances pos. An
// ill-formed sequence (overlong form, surrogate, above U+10FFFF, truncated)
// gives -1 and advances by one byte.
long DecodeUtf8(const std::string& s, std::size_t& pos) {
    const unsigned char b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int extra;
    char32_t cp;
    char32_t min;
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above would
    // exceed U+10FFFF, so those fall through to the error branch. For example, C3 A9 gives (0x03
    // << 6) | 0x29 = 0xE9.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1; cp = b0 & 0x1F; min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2; cp = b0 & 0x0F; min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3; cp = b0 & 0x07; min = 0x10000;
    } else {
        ++pos;
        return -1;
    }
    // The lead byte and its extra continuation bytes must all lie before the end. With a four-byte
    // lead and only three bytes left, 3 <= 3 and the sequence is refused as truncated.
    if (s.size() - pos <= static_cast<std::size_t>(extra)) {
        ++pos;
        return -1;
    }
    for (int k = 1; k <= extra; ++k) {
        const unsigned char b = static_cast<unsigned char>(s[pos + k]);
        if ((b & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the offending byte is read again as a new lead. A
            // broken sequence therefore costs one U+FFFD per byte skipped.
            ++pos;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // E0 80 80 decodes to 0, below the minimum 0x800, so it is refused as overlong. ED A0 80
    // decodes to 0xD800, a surrogate, and is refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return -1;
    }
    pos += static_cast<std::size_t>(extra) + 1;
    return static_cast<long>(cp);
}

bool IsWellFormedUtf8(const std::string& s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Runs of ASCII are the common case.
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (DecodeUtf8(s, pos) < 0) return false;
    }
    return true;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // Callers pass at most U+10FFFF. For example, U+1F600 becomes F0 9F 98 80.
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string CutAtNul(std::string text) {
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return text;
}

}  // namespace

std::string DetectCharset(std::string bytes) {
    UErrorCode status = U_ZERO_ERROR;
    UCharsetDetector* detector = ucsdet_open(&status);
    if (U_FAILURE(status) || detector == nullptr) return std::string();
    // Input longer than INT32_MAX bytes is clamped, so the detector sees only its first INT32_MAX
    // bytes.
    const int32_t length = bytes.size() > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX
                                                                               : static_cast<int32_t>(bytes.size());
    ucsdet_setText(detector, bytes.data(), length, &status);
    std::string name;
    if (U_SUCCESS(status)) {
        const UCharsetMatch* match = ucsdet_detect(detector, &status);
        if (U_SUCCESS(status) && match != nullptr) {
            const char* matchName = ucsdet_getName(match, &status);
            if (U_SUCCESS(status) && matchName != nullptr) name = matchName;
        }
    }
    // The match and its name belong to the detector, so the name is copied into a string before
    // the detector is closed.
    ucsdet_close(detector);
    return name;
}

bool IsUtf8(std::string bytes) { return DetectCharset(std::move(bytes)) == "UTF-8"; }

std::string ToUtf8(std::string bytes) {
    // Text that already is UTF-8 is never converted again: the detector's
    // guess for short texts could otherwise encode it a second time.
    if (IsWellFormedUtf8(bytes)) return bytes;
    const std::string charset = DetectCharset(bytes);
    // An empty or "UTF-8" guess for bytes already found ill-formed leaves no charset to convert
    // from, so the bytes come back unchanged.
    if (charset.empty() || charset == "UTF-8") return bytes;
    std::string converted = ConvertToUtf8(bytes, charset);
    if (converted.empty()) return bytes;
    return converted;
}

std::string ConvertToUtf8(std::string bytes, std::string charset) {
    if (charset.empty()) return std::string();
    const int32_t length = bytes.size() > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX
                                                                               : static_cast<int32_t>(bytes.size());
    const icu::UnicodeString text(bytes.data(), length, charset.c_str());
    if (text.isBogus()) return std::string();
    std::string out;
    text.toUTF8String(out);
    return CutAtNul(std::move(out));
}

std::optional<std::string> DecodeExactlyToUtf8(const std::string& bytes, const std::string& charset)
{
    // The limit keeps the buffer size, bytes.size() * 2 + 1, within int32_t, since that size is
    // passed to ICU.
    if (charset.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX / 2))
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(charset.c_str(), &status);
    if (U_FAILURE(status) || converter == nullptr)
        return std::nullopt;
    // Stop at the first byte the charset does not define, rather than
    // replace it.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    std::u16string wide(bytes.size() * 2 + 1, u'\0');
    const int32_t length = ucnv_toUChars(converter, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                         static_cast<int32_t>(bytes.size()), &status);
    ucnv_close(converter);
    // With the stop callback, an undefined byte shows up as a failure status. A not-terminated
    // warning means the output filled the buffer exactly, and that is refused as well.
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING)
        return std::nullopt;
    std::string out;
    // Builds a read-only alias of the units in wide, limited to length, for the UTF-8 conversion.
    icu::UnicodeString(false, wide.data(), length).toUTF8String(out);
    return out;
}

static_assert(sizeof(XMLCh) == 2, "XMLCh is a UTF-16 code unit");

std::string XMLChToString(const XMLCh* text) {
    std::string out;
    if (text == nullptr) return out;
    for (std::size_t i = 0; text[i] != 0; ++i) {
        const char32_t unit = static_cast<char32_t>(text[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // Reading text[i + 1] stays in bounds because a nonzero unit is followed at least by
            // the terminator. A terminator is no low surrogate, so it yields U+FFFD.
            const char32_t next = static_cast<char32_t>(text[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
            } else {
                AppendUtf8(out, kReplacement);
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

XMLChHolder::~XMLChHolder() {
    buffers.clear();
    text.clear();
}

XMLCh* XMLChHolder::Transcode() {
    // The text is read as a C string; ill-formed UTF-8 bytes become U+FFFD.
    const std::string source = CutAtNul(text);
    std::u16string units;
    units.reserve(source.size());
    std::size_t pos = 0;
    while (pos < source.size()) {
        const long cp = DecodeUtf8(source, pos);
        const char32_t c = cp < 0 ? kReplacement : static_cast<char32_t>(cp);
        if (c >= 0x10000) {
            // For U+1F600, c - 0x10000 = 0xF600, so the high unit is 0xD800 + 0x3D = D83D and the
            // low unit is 0xDC00 + 0x200 = DE00.
            units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            units += static_cast<char16_t>(c);
        }
    }
    // One extra unit holds the zero terminator. The vector stores owning pointers, so growing it
    // never moves the arrays already returned.
    std::unique_ptr<XMLCh[]> buffer(new XMLCh[units.size() + 1]);
    std::memcpy(buffer.get(), units.data(), units.size() * sizeof(XMLCh));
    buffer[units.size()] = 0;
    buffers.push_back(std::move(buffer));
    return buffers.back().get();
}

XMLCh* XMLChHolder::Transcode(const std::string& newText) {
    // Replaces the text but keeps all earlier buffers, so strings returned before remain valid.
    text = newText;
    return Transcode();
}
