/*
 * Encodes and decodes Base64 through a table of fourteen variant rows, each pointing at a
 * compile-time alphabet and decode table and fixing padding, line length and strictness. A Base64
 * object holds the chosen settings. Encode works on the whole input at once, then wraps lines and
 * strips padding as the settings ask. Decode hands the work to a Base64Decoder, which turns the
 * codec's decode table and line-break characters into a 256-entry byte class table and carries
 * unfinished groups from one Feed to the next until Finish writes out the last partial group. The
 * free functions use a default codec, variant 2.
 */
#include "libs/base64/Base64.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

namespace {

// kPad has the same value as kClassPad, so a table entry below 64 is a digit, 64 is the pad
// character, and 255 is any other byte.
constexpr std::uint16_t kOther = 255;
constexpr std::uint16_t kPad = 64;

// chars holds 64 digits in value order, the pad character and a terminating NUL; table covers only
// ASCII codes, so the decoder checks for bytes above 127 before it reads table.
struct Alphabet {
    char chars[66];
    std::uint16_t table[128];
};

// Builds the 65 characters (62 common digits + the variant's last three) and
// the decode table of an alphabet at compile time.
constexpr Alphabet MakeAlphabet(const char (&last)[4]) {
    Alphabet a{};
    const char* common = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 62; ++i) a.chars[i] = common[i];
    a.chars[62] = last[0];
    a.chars[63] = last[1];
    a.chars[64] = last[2];
    a.chars[65] = '\0';
    for (auto& e : a.table) e = kOther;
    for (int i = 0; i < 64; ++i) a.table[static_cast<unsigned char>(a.chars[i])] = static_cast<std::uint16_t>(i);
    // A space in third place means the variant has no pad character. The space then keeps no pad
    // entry and is skipped as white space while decoding; any other third character decodes as
    // pad.
    if (last[2] != ' ') a.table[static_cast<unsigned char>(last[2])] = kPad;
    return a;
}

constexpr Alphabet kStandard = MakeAlphabet("+/=");
constexpr Alphabet kUrl = MakeAlphabet("-_=");
constexpr Alphabet kDotUnderDash = MakeAlphabet("._-");
constexpr Alphabet kDotDash = MakeAlphabet(".- ");
constexpr Alphabet kUnderColon = MakeAlphabet("_: ");
constexpr Alphabet kUnderDash = MakeAlphabet("_- ");
constexpr Alphabet kDotUnder = MakeAlphabet("._ ");
constexpr Alphabet kBangDash = MakeAlphabet("!- ");
constexpr Alphabet kTildeDash = MakeAlphabet("~-=");

// emptyLineBreak clears lineBreak, so if a caller later sets lineLength on such a codec, wrapping
// inserts nothing.
struct VariantRow {
    const Alphabet* alphabet;
    bool padding;
    int lineLength;
    bool strict;
    bool emptyLineBreak;
};

// Row indexes are the numbers given to SetVariant; only row 1 is lenient, and only rows 0 and 1
// wrap lines.
constexpr std::array<VariantRow, 14> kVariants = {{
    {&kStandard, true, 64, true, false},      // 0
    {&kStandard, true, 76, false, false},     // 1
    {&kStandard, true, 0, true, false},       // 2 (default)
    {&kStandard, false, 0, true, false},      // 3
    {&kUrl, true, 0, true, false},            // 4
    {&kUrl, false, 0, true, false},           // 5
    {&kDotUnderDash, true, 0, true, false},   // 6
    {&kDotDash, false, 0, true, false},       // 7
    {&kUnderColon, false, 0, true, false},    // 8
    {&kUnderDash, false, 0, true, false},     // 9
    {&kDotUnder, false, 0, true, false},      // 10
    {&kBangDash, false, 0, true, false},      // 11
    {&kTildeDash, true, 0, true, false},      // 12
    {&kUrl, false, 0, true, true},            // 13
}};

// Byte classes used while decoding, beyond the digit values 0..63.
constexpr unsigned char kClassPad = 64;
// Skip and other sit above 64 so that OR-ing four classes gives less than 64 only when all four
// are digits.
constexpr unsigned char kClassSkip = 254;
constexpr unsigned char kClassOther = 255;

bool IsWhiteSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

Base64::Base64()
    : strict(true),
      padding(true),
      lineBreak("\r\n"),
      lineLength(0),
      variant(2),
      alphabet(kStandard.chars),
      decodeTable(kStandard.table) {}

Base64::~Base64() = default;

void Base64::SetVariant(int v) {
    strict = true;
    padding = true;
    lineBreak = "\r\n";
    lineLength = 0;
    variant = v;
    // An out-of-range v takes row 2's settings, but variant still records v as it was given.
    const VariantRow& row = kVariants[(v >= 0 && v <= 13) ? v : 2];
    alphabet = row.alphabet->chars;
    decodeTable = row.alphabet->table;
    padding = row.padding;
    lineLength = row.lineLength;
    strict = row.strict;
    if (row.emptyLineBreak) lineBreak.clear();
}

std::string Base64::Encode(std::vector<unsigned char> data) {
    return Encode(data.data(), data.size());
}

std::string Base64::Encode(const std::vector<char>& data) {
    return Encode(data.data(), data.size());
}

std::string Base64::Encode(const void* bytes, std::size_t length) {
    // Null or empty input gives an empty text, not a group of pad characters.
    if (bytes == nullptr || length == 0) return std::string();
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    const char* digits = alphabet;
    const char pad = alphabet[64];

    // Every three input bytes, full or partial, take four characters; for example, 5 bytes give
    // (5+2)/3*4 = 8.
    std::string text((length + 2) / 3 * 4, '\0');
    char* out = text.data();
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        out[0] = digits[v >> 18];
        out[1] = digits[(v >> 12) & 63];
        out[2] = digits[(v >> 6) & 63];
        out[3] = digits[v & 63];
        out += 4;
    }
    // One leftover byte 0xFF gives digits 63 and 48, then two pads; with the standard alphabet
    // that is "/w==".
    const std::size_t rest = length - i;
    if (rest == 1) {
        out[0] = digits[in[i] >> 2];
        out[1] = digits[(in[i] & 3) << 4];
        out[2] = pad;
        out[3] = pad;
    } else if (rest == 2) {
        out[0] = digits[in[i] >> 2];
        out[1] = digits[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
        out[2] = digits[(in[i + 1] & 15) << 2];
        out[3] = pad;
    }

    if (lineLength > 0) {
        // A line break follows every lineLength characters, also at the very end.
        const std::size_t len = static_cast<std::size_t>(lineLength);
        // Only full lines get a break, so 128 characters at length 64 get two breaks, the second
        // at the very end; a shorter last line gets none.
        const std::size_t lines = text.size() / len;
        std::string wrapped;
        wrapped.reserve(text.size() + lines * lineBreak.size());
        for (std::size_t pos = 0; pos < text.size(); pos += len) {
            const std::size_t n = std::min(len, text.size() - pos);
            wrapped.append(text, pos, n);
            if (n == len) wrapped += lineBreak;
        }
        text.swap(wrapped);
    }

    // Trimming walks back over pad and line-break characters together, so a break that follows the
    // padding is also removed.
    if (!padding) {
        std::size_t end = text.size();
        while (end > 0 && (text[end - 1] == pad || lineBreak.find(text[end - 1]) != std::string::npos)) --end;
        text.resize(end);
    }
    return text;
}

std::vector<unsigned char> Base64::Decode(const std::string& text) {
    return Decode(text.data(), text.size());
}

std::vector<unsigned char> Base64::Decode(const void* text, std::size_t size) {
    if (size == 0) return {};
    Base64Decoder decoder(*this);
    decoder.Reserve(size);
    decoder.Feed(static_cast<const char*>(text), size);
    std::vector<unsigned char> result;
    decoder.Finish(result);
    return result;
}

Base64Decoder::Base64Decoder(const Base64& codec) : strict_(codec.strict), padding_(codec.padding) {
    // One class per byte value: white space and line-break characters are
    // skipped, bytes above 127 are outside the alphabet.
    for (int c = 0; c < 256; ++c) {
        const unsigned char uc = static_cast<unsigned char>(c);
        // Line-break and white-space bytes are tested before the decode table, so they are skipped
        // even when the table would map them to a digit.
        if (IsWhiteSpace(uc) || codec.lineBreak.find(static_cast<char>(uc)) != std::string::npos) {
            classes_[c] = kClassSkip;
        } else if (c >= 128) {
            classes_[c] = kClassOther;
        } else {
            const std::uint16_t e = codec.decodeTable[c];
            classes_[c] = e < 64 ? static_cast<unsigned char>(e) : (e == kPad ? kClassPad : kClassOther);
        }
    }
}

void Base64Decoder::Reserve(std::size_t textSize) { bytes_.reserve(bytes_.size() + textSize / 4 * 3 + 3); }

template <typename Char>
bool Base64Decoder::Run(const Char* in, std::size_t size) {
    if (failed_) return false;
    // A character above 255 is outside the alphabet, as every byte of its
    // UTF-8 form is.
    auto cls = [this](Char c) -> unsigned {
        const auto code = static_cast<std::make_unsigned_t<Char>>(c);
        return code < 256 ? classes_[code] : kClassOther;
    };
    const std::size_t start = bytes_.size();
    // The buffer grows by the most this piece can yield, then shrinks to what was written. The +3
    // covers a group finished by carried digits: with three digits pending, a one-character piece
    // gives 0 + 3 bytes of room for its three bytes.
    bytes_.resize(start + size / 4 * 3 + 3);
    unsigned char* out = bytes_.data() + start;
    std::size_t i = 0;
    while (i < size) {
        // Fast path: four digits in a row at a group boundary.
        if (count_ == 0 && i + 4 <= size) {
            const unsigned a = cls(in[i]), b = cls(in[i + 1]), c = cls(in[i + 2]), d = cls(in[i + 3]);
            if ((a | b | c | d) < 64) {
                const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
                out[0] = static_cast<unsigned char>(v >> 16);
                out[1] = static_cast<unsigned char>(v >> 8);
                out[2] = static_cast<unsigned char>(v);
                out += 3;
                i += 4;
                continue;
            }
        }
        const unsigned v = cls(in[i++]);
        if (v < 64) {
            acc_ = (acc_ << 6) | v;
            if (++count_ == 4) {
                out[0] = static_cast<unsigned char>(acc_ >> 16);
                out[1] = static_cast<unsigned char>(acc_ >> 8);
                out[2] = static_cast<unsigned char>(acc_);
                out += 3;
                acc_ = 0;
                count_ = 0;
            }
        } else if (v == kClassSkip) {
            continue;
        } else if (v == kClassPad) {
            // A pad character is passed over wherever it stands, and digits after it keep filling
            // the group; only a strict codec without padding fails on one.
            if (!padding_ && strict_) failed_ = true;
        } else if (strict_) {
            failed_ = true;
        }
        // Once a piece fails, bytes_ is cleared and failed_ makes every later Feed and Finish
        // return false.
        if (failed_) {
            bytes_.clear();
            return false;
        }
    }
    bytes_.resize(static_cast<std::size_t>(out - bytes_.data()));
    return true;
}

bool Base64Decoder::Feed(const char* text, std::size_t size) { return Run(text, size); }

bool Base64Decoder::Feed(const char16_t* text, std::size_t size) { return Run(text, size); }

bool Base64Decoder::Finish(std::vector<unsigned char>& out) {
    out.clear();
    if (failed_) return false;
    // A partial group of one or two values gives one byte, of three values two.
    if (count_ == 1) {
        bytes_.push_back(static_cast<unsigned char>(acc_ << 2));
    } else if (count_ == 2) {
        bytes_.push_back(static_cast<unsigned char>(acc_ >> 4));
    } else if (count_ == 3) {
        bytes_.push_back(static_cast<unsigned char>(acc_ >> 10));
        bytes_.push_back(static_cast<unsigned char>(acc_ >> 2));
    }
    acc_ = 0;
    count_ = 0;
    // Resetting bytes_ after the move leaves the decoder empty with no pending digits, so it can
    // decode another text.
    out = std::move(bytes_);
    bytes_ = {};
    return true;
}

// A result of 0 can mean either an empty decoding or a failed one; the two cannot be told apart.
int Base64Decode(const std::string& text, std::vector<unsigned char>& out) {
    Base64 codec;
    out = codec.Decode(text);
    return static_cast<int>(out.size());
}

int Base64Decode(const std::string& text, std::vector<char>& out) {
    Base64 codec;
    const std::vector<unsigned char> bytes = codec.Decode(text);
    out.assign(bytes.begin(), bytes.end());
    return static_cast<int>(out.size());
}

int Base64Encode(const std::vector<unsigned char>& data, std::string& out) {
    Base64 codec;
    out = codec.Encode(data.data(), data.size());
    return static_cast<int>(out.size());
}

int Base64Encode(const std::vector<char>& data, std::string& out) {
    Base64 codec;
    out = codec.Encode(data.data(), data.size());
    return static_cast<int>(out.size());
}
