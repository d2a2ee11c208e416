#include "securityLayer/token/viewer/ShownCharacters.h"

#include <fontconfig/fontconfig.h>
#include <unicode/uchar.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace secureviewer {

namespace {

constexpr unsigned LAST_CODE_POINT = 0x10FFFF;

// Every code point some installed font draws, read from fontconfig once per
// process: the view's engine falls back through fontconfig's fonts for a
// character its own font lacks, so what no font has shows as an empty box.
// The fonts are read with a configuration of our own, loaded as the default
// one is and given back afterwards, so that nothing of it stays behind.
const std::vector<bool>& DrawnCodePoints()
{
    static const std::vector<bool> drawn = [] {
        std::vector<bool> bits(LAST_CODE_POINT + 1);
        FcConfig* config = FcInitLoadConfigAndFonts();
        FcPattern* pattern = FcPatternCreate();
        FcObjectSet* objects = FcObjectSetBuild(FC_CHARSET, nullptr);
        FcFontSet* fonts = config && pattern && objects ? FcFontList(config, pattern, objects) : nullptr;
        for (int f = 0; fonts != nullptr && f < fonts->nfont; ++f) {
            FcCharSet* charset = nullptr;
            if (FcPatternGetCharSet(fonts->fonts[f], FC_CHARSET, 0, &charset) != FcResultMatch)
                continue;
            FcChar32 map[FC_CHARSET_MAP_SIZE];
            FcChar32 next = 0;
            for (FcChar32 page = FcCharSetFirstPage(charset, map, &next); page != FC_CHARSET_DONE;
                 page = FcCharSetNextPage(charset, map, &next))
                for (unsigned word = 0; word < FC_CHARSET_MAP_SIZE; ++word)
                    for (unsigned bit = 0; bit < 32; ++bit)
                        if ((map[word] >> bit) & 1u && page + word * 32 + bit <= LAST_CODE_POINT)
                            bits[page + word * 32 + bit] = true;
        }
        if (fonts)
            FcFontSetDestroy(fonts);
        if (objects)
            FcObjectSetDestroy(objects);
        if (pattern)
            FcPatternDestroy(pattern);
        if (config)
            FcConfigDestroy(config);
        return bits;
    }();
    return drawn;
}

// What the rule says of a code point by itself; the count of marks on one
// base is the reader's.
enum : std::uint8_t {
    SHOWS = 0,
    SYMBOL = 1,         // shows as its symbol
    MARK = 2,           // a nonspacing or enclosing combining mark
    RIGHT_TO_LEFT = 4,  // a strong right-to-left character or an Arabic number
};

std::uint8_t ClassOf(unsigned c)
{
    if (c == '\t' || c == '\n' || c == '\r')
        return SHOWS;
    if (c > LAST_CODE_POINT)
        return SYMBOL;
    const UChar32 cp = static_cast<UChar32>(c);
    std::uint8_t kind = SHOWS;
    const int8_t type = u_charType(cp);
    if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK)
        kind |= MARK;
    // Unassigned code points (noncharacters among them), private use,
    // surrogates, controls, format characters (the prepended concatenation
    // marks too) and the other default-ignorable code points; overlay marks
    // (combining class 1), which strike through the character they are on,
    // and enclosing marks, which draw a ring, a keycap or a prohibition sign
    // over it; and whatever no font draws.
    if (type == U_UNASSIGNED || type == U_PRIVATE_USE_CHAR || type == U_SURROGATE || type == U_CONTROL_CHAR ||
        type == U_FORMAT_CHAR || type == U_ENCLOSING_MARK || u_hasBinaryProperty(cp, UCHAR_NONCHARACTER_CODE_POINT) ||
        u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
        u_hasBinaryProperty(cp, UCHAR_PREPENDED_CONCATENATION_MARK) || u_getCombiningClass(cp) == 1 ||
        !DrawnCodePoints()[c])
        return kind | SYMBOL;
    // Right-to-left letters, and Arabic numbers: two of them with a space
    // between show in swapped places even in left-to-right text. Without
    // these (and without the direction controls, which are format
    // characters) a text has no right-to-left run at all.
    const UCharDirection direction = u_charDirection(cp);
    if (direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC || direction == U_ARABIC_NUMBER)
        kind |= RIGHT_TO_LEFT;
    return kind;
}

// ClassOf for the code points below U+10000, worked out once per process;
// above that it is asked each time.
std::uint8_t CachedClassOf(unsigned c)
{
    static const std::array<std::uint8_t, 0x10000> basic = [] {
        std::array<std::uint8_t, 0x10000> kinds{};
        for (unsigned k = 0; k < kinds.size(); ++k)
            kinds[k] = ClassOf(k);
        return kinds;
    }();
    return c < basic.size() ? basic[c] : ClassOf(c);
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

// The symbol of a character that does not show as itself: its number
// between white square brackets, such as "\xe2\x9f\xa6U+202E\xe2\x9f\xa7".
std::string CharacterSymbol(unsigned c)
{
    char number[16];
    std::snprintf(number, sizeof number, "U+%04X", c);
    return "\xe2\x9f\xa6" + std::string(number) + "\xe2\x9f\xa7";
}

}  // namespace

std::string Utf8Of(unsigned codePoint)
{
    std::string out;
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
    return out;
}

std::string CharacterReader::Symbol(const unsigned char* data, size_t size, size_t at, size_t& length)
{
    length = data[at] < 0x80 ? 1 : Utf8Length(data, size, at);
    if (length == 0) {
        length = 1;
        marks = 0;
        showing.asItself = false;
        return REPLACEMENT_CHARACTER;
    }
    return Symbol(CodePointOf(data + at, length));
}

std::string CharacterReader::Symbol(unsigned c)
{
    std::string symbol;
    // A control character as its picture of the Control Pictures block
    // where a font draws that picture, else as its number.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
        const unsigned picture = c == 0x7F ? 0x2421 : 0x2400 + c;
        symbol = DrawnCodePoints()[picture] ? Utf8Of(picture) : CharacterSymbol(c);
    }
    if (c >= 0x80 && c < 0xA0)  // the C1 controls
        symbol = REPLACEMENT_CHARACTER;
    if (!symbol.empty()) {
        marks = 0;
        showing.asItself = false;
        return symbol;
    }
    const std::uint8_t kind = CachedClassOf(c);
    marks = kind & MARK ? marks + 1 : 0;
    if (kind & SYMBOL || marks > MOST_MARKS_ON_ONE_BASE) {
        showing.asItself = false;
        return CharacterSymbol(c);
    }
    if (kind & RIGHT_TO_LEFT)
        showing.rightToLeft = true;
    return symbol;
}

size_t CharacterReader::PlainAsciiRun(const unsigned char* data, size_t size, size_t at)
{
    // The ASCII characters that are neither a control, a mark, a symbol nor
    // right to left: Symbol gives them no symbol and only ends a run of marks.
    static const std::array<bool, 0x80> plain = [] {
        std::array<bool, 0x80> table{};
        for (unsigned c = 0x20; c < 0x7F; ++c)
            table[c] = c != '&' && c != '<' && c != '>' && (CachedClassOf(c) & (MARK | SYMBOL | RIGHT_TO_LEFT)) == 0;
        return table;
    }();
    size_t end = at;
    while (end < size && data[end] < 0x80 && plain[data[end]])
        ++end;
    if (end > at)
        marks = 0;
    return end - at;
}

TextShowing HowTextShows(const unsigned char* data, size_t size)
{
    CharacterReader reader;
    for (size_t at = 0, length = 0; at < size; at += length)
        reader.Symbol(data, size, at, length);
    return reader.Showing();
}

TextShowing HowTextShows(const std::vector<unsigned char>& data)
{
    return HowTextShows(data.data(), data.size());
}

TextShowing HowTextShows(const std::string& text)
{
    return HowTextShows(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

namespace {

// What a character is to the rule of right-to-left runs.
enum class RunClass { LETTER_RTL, NUMBER_RTL, LETTER_LTR, DIGIT, SPACE, TAB, LINE_END, PUNCTUATION, OTHER };

// The punctuation that may stand beside a run: it ends a sentence, a clause
// or a quotation, and no digit is read with it.
bool IsRunPunctuation(unsigned c)
{
    switch (c) {
    case '.': case ',': case ':': case ';': case '!': case '?': case '(': case ')': case '"': case '\'':
    case 0xAB: case 0xBB: case 0x2018: case 0x2019: case 0x201A: case 0x201C: case 0x201D: case 0x201E:
        return true;
    default:
        return false;
    }
}

RunClass RunClassOf(unsigned c)
{
    if (c == '\n' || c == '\r')
        return RunClass::LINE_END;
    if (c == '\t')
        return RunClass::TAB;
    if (IsRunPunctuation(c))
        return RunClass::PUNCTUATION;
    switch (u_charDirection(static_cast<UChar32>(c))) {
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC: return RunClass::LETTER_RTL;
    case U_ARABIC_NUMBER: return RunClass::NUMBER_RTL;
    case U_LEFT_TO_RIGHT: return RunClass::LETTER_LTR;
    case U_EUROPEAN_NUMBER: return RunClass::DIGIT;
    case U_WHITE_SPACE_NEUTRAL: return RunClass::SPACE;
    case U_BLOCK_SEPARATOR: return RunClass::LINE_END;
    default: return RunClass::OTHER;
    }
}

// A character of the text with its marks: its class and its bytes.
struct RunCharacter {
    RunClass kind;
    size_t from;
    size_t to;
};

// Whether a run may stand beside the character: a left-to-right letter,
// punctuation or a line's end (or none, the text's end), or a digit when
// spaces or tabs stand between them (apart, such as "Name 12.03.2024").
bool MayStandBeside(const RunCharacter* neighbour, bool apart)
{
    return neighbour == nullptr || neighbour->kind == RunClass::LETTER_LTR ||
           neighbour->kind == RunClass::PUNCTUATION || neighbour->kind == RunClass::LINE_END ||
           (apart && neighbour->kind == RunClass::DIGIT);
}

}  // namespace

std::optional<std::vector<ByteRun>> RightToLeftRuns(const unsigned char* data, size_t size)
{
    // The text as characters, each nonspacing mark joined to the character
    // it stands on; a character that shows as its symbol is a neutral.
    std::vector<RunCharacter> characters;
    bool anyRightToLeft = false;
    CharacterReader reader;
    for (size_t at = 0, length = 0; at < size; at += length) {
        const bool symbol = !reader.Symbol(data, size, at, length).empty();
        const unsigned c = symbol ? 0 : CodePointOf(data + at, length);
        if (!symbol && !characters.empty() && u_charDirection(static_cast<UChar32>(c)) == U_DIR_NON_SPACING_MARK &&
            characters.back().kind != RunClass::LINE_END && characters.back().kind != RunClass::SPACE &&
            characters.back().kind != RunClass::TAB) {
            characters.back().to = at + length;
            continue;
        }
        const RunClass kind = symbol ? RunClass::OTHER : RunClassOf(c);
        if (kind == RunClass::NUMBER_RTL)
            return std::nullopt;
        anyRightToLeft = anyRightToLeft || kind == RunClass::LETTER_RTL;
        characters.push_back({kind, at, at + length});
    }
    std::vector<ByteRun> runs;
    if (!anyRightToLeft)
        return runs;
    const size_t count = characters.size();
    for (size_t i = 0; i < count;) {
        if (characters[i].kind != RunClass::LETTER_RTL) {
            ++i;
            continue;
        }
        // The run: letters, and spaces only where a letter follows them.
        size_t last = i;
        for (size_t k = i + 1; k < count; ++k) {
            if (characters[k].kind == RunClass::LETTER_RTL)
                last = k;
            else if (characters[k].kind != RunClass::SPACE)
                break;
        }
        // Its neighbours, past spaces and tabs.
        size_t before = i;
        const auto blank = [&characters](size_t k) {
            return characters[k].kind == RunClass::SPACE || characters[k].kind == RunClass::TAB;
        };
        while (before > 0 && blank(before - 1))
            --before;
        size_t after = last + 1;
        while (after < count && blank(after))
            ++after;
        if (!MayStandBeside(before > 0 ? &characters[before - 1] : nullptr, before < i) ||
            !MayStandBeside(after < count ? &characters[after] : nullptr, after > last + 1))
            return std::nullopt;
        runs.push_back({characters[i].from, characters[last].to});
        i = last + 1;
    }
    return runs;
}

bool HasControlsOrInvalidBytes(const std::vector<unsigned char>& data)
{
    for (size_t at = 0; at < data.size();) {
        const unsigned char c = data[at];
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
                return true;
            ++at;
            continue;
        }
        const size_t length = Utf8Length(data.data(), data.size(), at);
        if (length == 0 || CodePointOf(data.data() + at, length) < 0xA0)
            return true;
        at += length;
    }
    return false;
}

}  // namespace secureviewer
