// How each character of a part shows in the viewer: as itself, or, where
// no character would be visible or it would change the order in which the
// text around it shows, as one visible symbol, the same wherever the
// viewer shows text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace secureviewer {

inline constexpr const char* REPLACEMENT_CHARACTER = "\xef\xbf\xbd";

// The UTF-8 of a code point below U+10000.
std::string Utf8Of(unsigned codePoint);

// How many bytes the valid UTF-8 character at data[at] has; 0 when no valid
// character starts there.
size_t Utf8Length(const unsigned char* data, size_t size, size_t at);

// The code point of the valid UTF-8 character of length bytes at data.
unsigned CodePointOf(const unsigned char* data, size_t length);

// Whether a code point shows as nothing or changes the order in which the
// text around it shows.
bool IsFormatCharacter(unsigned c);

// The symbol of a format character: its number between white square
// brackets, such as "\xe2\x9f\xa6U+202E\xe2\x9f\xa7".
std::string FormatCharacterSymbol(unsigned c);

// The symbol shown for what starts at data[at] when no character of it
// would be visible or it would reorder the text around it, and in length
// how many bytes it stands for; empty when the length bytes show as they
// are.
std::string InvisibleSymbol(const unsigned char* data, size_t size, size_t at, size_t& length);

// Whether every byte of data shows as itself in text.
bool AllVisible(const unsigned char* data, size_t size);
bool AllVisible(const std::vector<unsigned char>& data);

// Whether a code point shows as a character in text: no control character
// other than tab, line feed and carriage return, no format character.
bool IsVisibleCodePoint(unsigned long c);

}  // namespace secureviewer
