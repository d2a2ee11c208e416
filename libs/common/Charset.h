// Character-set helpers: charset detection and conversion to UTF-8 (ICU),
// XML-parser strings (UTF-16) to narrow UTF-8 strings, and a holder that keeps
// UTF-16 parser strings alive for the lifetime of its owner.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

// Name of the best match of ICU's charset detector for the bytes; "" when the
// detector finds no match.
std::string DetectCharset(std::string bytes);

// DetectCharset gives exactly "UTF-8".
bool IsUtf8(std::string bytes);

// The bytes unchanged when they already are valid UTF-8; otherwise converted
// from the detected charset. Without a detected charset, or when the
// conversion gives nothing, the bytes are kept unchanged.
std::string ToUtf8(std::string bytes);

// The bytes decoded from the named charset and encoded as UTF-8, up to the
// first NUL character; "" for a charset ICU does not know.
std::string ConvertToUtf8(std::string bytes, std::string charset);

// The bytes decoded from the named charset and encoded as UTF-8, every byte
// read: nothing for a charset ICU does not know or a byte sequence the
// charset does not define (no character is replaced).
std::optional<std::string> DecodeExactlyToUtf8(const std::string& bytes, const std::string& charset);

// The parser string (UTF-16, zero-terminated) as UTF-8; "" for null or empty
// input. Unpaired surrogates become U+FFFD.
std::string XMLChToString(const XMLCh* text);

// Keeps every parser string it transcodes until it is destroyed.
class XMLChHolder {
public:
    XMLChHolder() = default;
    ~XMLChHolder();
    XMLChHolder(const XMLChHolder&) = delete;
    XMLChHolder& operator=(const XMLChHolder&) = delete;

    // Transcodes the holder's text (UTF-8) into a zero-terminated UTF-16 string
    // that stays valid until the holder is destroyed.
    XMLCh* Transcode();
    // Sets the holder's text, then transcodes it.
    XMLCh* Transcode(const std::string& text);

    std::string text;
    std::vector<std::unique_ptr<XMLCh[]>> buffers;
};
