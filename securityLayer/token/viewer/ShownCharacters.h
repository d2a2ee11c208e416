// How each character of a part shows in the viewer: as itself, or as one
// visible symbol, the same wherever the viewer shows text (plain text, the
// source-text page, the text and references of a laid-out page). The rule
// is read from Unicode's own data (ICU) and the installed fonts
// (fontconfig), never from lists of our own: a character shows as itself
// only when it is assigned and neither a format character, private use, a
// surrogate nor a noncharacter, when it draws over nothing else (no overlay
// or enclosing mark, no more than MOST_MARKS_ON_ONE_BASE combining marks on
// one base) and when some font of the view draws it. Every other character shows as
// its symbol. A right-to-left letter (or an Arabic number) shows as itself;
// a name written in such letters is drawn in its own direction where it
// stands apart (RightToLeftRuns), any other text that holds one is shown
// in logical order, since the view would reorder the numbers around it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace secureviewer {

inline constexpr const char* REPLACEMENT_CHARACTER = "\xef\xbf\xbd";

// The most nonspacing or enclosing combining marks in a row on one base that
// still show as themselves; each further mark of the row shows as its
// symbol, so that no mark is hidden in a stack of others.
inline constexpr unsigned MOST_MARKS_ON_ONE_BASE = 3;

// The UTF-8 of a code point.
std::string Utf8Of(unsigned codePoint);

// How a text shows: whether every character shows as itself, and whether
// it holds a right-to-left letter or an Arabic number, around which the
// view would reorder the text.
struct TextShowing {
    bool asItself = true;
    bool rightToLeft = false;
};

// Reads a text character by character with the one rule of how characters
// show; it keeps the count of combining marks on the current base and
// notes right-to-left characters, so one reader reads one text.
class CharacterReader {
public:
    // The symbol shown for what starts at data[at] (UTF-8), and in length
    // how many bytes it stands for; empty when those bytes show as they
    // are. A control byte other than tab, line feed and carriage return
    // shows as its picture of the Control Pictures block (U+2400 to U+241F,
    // U+2421 for DEL), or as its number where no font draws that picture,
    // a C1 control and each byte that starts no valid UTF-8 character as
    // U+FFFD, any other character that does not show as itself as its
    // number between white square brackets, such as
    // "\xe2\x9f\xa6U+202E\xe2\x9f\xa7".
    std::string Symbol(const unsigned char* data, size_t size, size_t at, size_t& length);
    // The same for a decoded code point.
    std::string Symbol(unsigned c);
    // How many bytes from data[at] on are ASCII characters that show as
    // themselves and that a page writes as they are (no '&', '<' or '>'):
    // reading them is reading each of them with Symbol, without a string
    // per character.
    size_t PlainAsciiRun(const unsigned char* data, size_t size, size_t at);

    // What the characters read so far showed.
    const TextShowing& Showing() const { return showing; }

private:
    unsigned marks = 0;  // combining marks since the last base
    TextShowing showing;
};

// How the UTF-8 text shows.
TextShowing HowTextShows(const unsigned char* data, size_t size);
TextShowing HowTextShows(const std::vector<unsigned char>& data);
TextShowing HowTextShows(const std::string& text);

// A run of bytes of a text: from is its first byte, to the one after its
// last.
struct ByteRun {
    size_t from = 0;
    size_t to = 0;
};

// The runs of right-to-left letters of a UTF-8 text that the text pages draw
// isolated in their own direction, in order; empty when the text holds no
// right-to-left character; nothing when it holds one that must be shown in
// logical order, which then holds for the whole text. Read from ICU's bidi
// classes: a run is right-to-left letters (R, AL) with their nonspacing
// marks and the spaces (WS) between them, and is drawn in its own direction
// only when nothing in it or beside it could be read as belonging to it: the
// nearest character on either side, past spaces and tabs, is a left-to-right
// letter, one of the punctuation marks . , : ; ! ? ( ) " ' and the
// quotation marks U+00AB, U+00BB, U+2018, U+2019, U+201A, U+201C, U+201D,
// U+201E, the start or end of the line, or a digit (0 to 9, and the other
// European numbers) with a space or tab between it and the run, as a date
// or a house number stands beside a name. A digit in a run or right beside
// it, an Arabic number, any other number separator or neutral in or beside
// a run, a character that shows as its symbol beside it, and an Arabic
// number anywhere keep the text in logical order.
std::optional<std::vector<ByteRun>> RightToLeftRuns(const unsigned char* data, size_t size);

// Whether the bytes hold a control character other than tab, line feed and
// carriage return, or a byte that starts no valid UTF-8 character: what a
// parser of the view drops or replaces before any rule of characters.
bool HasControlsOrInvalidBytes(const std::vector<unsigned char>& data);

}  // namespace secureviewer
