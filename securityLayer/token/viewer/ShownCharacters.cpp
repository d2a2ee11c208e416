#include "securityLayer/token/viewer/ShownCharacters.h"

#include <cstdio>
#include <utility>

namespace secureviewer {

// The UTF-8 of a code point below U+10000.
std::string Utf8Of(unsigned codePoint)
{
    std::string out;
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
    return out;
}

// How many bytes the valid UTF-8 character at data[at] has (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF); 0 when no valid
// character starts there.
size_t Utf8Length(const unsigned char* data, size_t size, size_t at)
{
    const unsigned char c = data[at];
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (size - at < length || data[at + 1] < low || data[at + 1] > high)
        return 0;
    for (size_t k = 2; k < length; ++k)
        if ((data[at + k] & 0xC0) != 0x80)
            return 0;
    return length;
}

// The code point of the valid UTF-8 character of length bytes at data.
unsigned CodePointOf(const unsigned char* data, size_t length)
{
    switch (length) {
    case 1: return data[0];
    case 2: return (data[0] & 0x1Fu) << 6 | (data[1] & 0x3Fu);
    case 3: return (data[0] & 0x0Fu) << 12 | (data[1] & 0x3Fu) << 6 | (data[2] & 0x3Fu);
    default: return (data[0] & 0x07u) << 18 | (data[1] & 0x3Fu) << 12 | (data[2] & 0x3Fu) << 6 | (data[3] & 0x3Fu);
    }
}

// Whether a code point shows as nothing or changes the order in which the
// text around it shows: the default-ignorable code points (zero-width
// characters, joiners, the soft hyphen, fillers, variation selectors, tag
// characters, invisible operators) and the controls of the writing
// direction.
bool IsFormatCharacter(unsigned c)
{
    static const std::pair<unsigned, unsigned> ranges[] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
        {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
        {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const auto& [from, to] : ranges)
        if (c >= from && c <= to)
            return true;
    return false;
}

// The symbol of a format character: its number between white square
// brackets, such as "\xe2\x9f\xa6U+202E\xe2\x9f\xa7".
std::string FormatCharacterSymbol(unsigned c)
{
    char number[16];
    std::snprintf(number, sizeof number, "U+%04X", c);
    return "\xe2\x9f\xa6" + std::string(number) + "\xe2\x9f\xa7";
}

// The symbol shown for what starts at data[at] when no character of it
// would be visible or it would reorder the text around it, and in length
// how many bytes it stands for; empty when the length bytes show as they
// are.
std::string InvisibleSymbol(const unsigned char* data, size_t size, size_t at, size_t& length)
{
    const unsigned char c = data[at];
    length = 1;
    // The Control Pictures: U+2400 to U+241F, U+2421 for DEL.
    if (c < 0x20)
        return c == '\t' || c == '\n' || c == '\r' ? std::string() : Utf8Of(0x2400 + c);
    if (c == 0x7F)
        return Utf8Of(0x2421);
    if (c < 0x80)
        return std::string();
    length = Utf8Length(data, size, at);
    if (length == 0) {
        length = 1;
        return REPLACEMENT_CHARACTER;
    }
    const unsigned codePoint = CodePointOf(data + at, length);
    if (codePoint < 0xA0)  // the C1 controls
        return REPLACEMENT_CHARACTER;
    if (IsFormatCharacter(codePoint))
        return FormatCharacterSymbol(codePoint);
    return std::string();
}

// Whether every byte of data shows as itself in text.
bool AllVisible(const unsigned char* data, size_t size)
{
    for (size_t at = 0, length = 0; at < size; at += length)
        if (!InvisibleSymbol(data, size, at, length).empty())
            return false;
    return true;
}

bool AllVisible(const std::vector<unsigned char>& data)
{
    return AllVisible(data.data(), data.size());
}

// Whether a code point shows as a character in text: no control character
// other than tab, line feed and carriage return, no format character.
bool IsVisibleCodePoint(unsigned long c)
{
    if (c == '\t' || c == '\n' || c == '\r')
        return true;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF)
        return false;
    return !IsFormatCharacter(static_cast<unsigned>(c));
}

}  // namespace secureviewer
