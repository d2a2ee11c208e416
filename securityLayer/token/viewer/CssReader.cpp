#include "securityLayer/token/viewer/CssReader.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "libs/common/StringHelpers.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/token/viewer/ViewerPages.h"

namespace secureviewer {

namespace {

// ---------------------------------------------------------------------------
// Tokens, as the engine's tokenizer makes them of the text (CSS Syntax:
// the input preprocessed, comments dropped, escapes decoded).

enum class Kind {
    WHITESPACE, IDENT, FUNCTION, AT_KEYWORD, HASH, STRING, BAD_STRING, URL, BAD_URL, DELIM, NUMBER,
    PERCENTAGE, DIMENSION, CDO, CDC, COLON, SEMICOLON, COMMA, OPEN_SQUARE, CLOSE_SQUARE, OPEN_PAREN,
    CLOSE_PAREN, OPEN_CURLY, CLOSE_CURLY, END
};

struct Token {
    Kind kind = Kind::END;
    std::u32string value;  // ident, function, at-keyword, hash, string, url; the unit of a dimension
    char32_t delim = 0;
    double number = 0;
    bool integer = false;
    bool sign = false;  // a number written with its sign
    bool id = false;  // a hash that would start an ident
    size_t from = 0;  // where it starts in the text read
    size_t to = 0;
};

bool IsNewline(char32_t c) { return c == '\n'; }
bool IsWhitespace(char32_t c) { return c == '\n' || c == '\t' || c == ' '; }
bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool IsHex(char32_t c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsNameStart(char32_t c) { return IsLetter(c) || c >= 0x80 || c == '_'; }
bool IsName(char32_t c) { return IsNameStart(c) || IsDigit(c) || c == '-'; }

// The text as code points, preprocessed as the engine does: CR, FF and
// CR LF as LF, NUL and what is no valid UTF-8 as U+FFFD.
std::u32string Preprocess(const std::string& text)
{
    std::u32string out;
    out.reserve(text.size());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const auto b = static_cast<unsigned char>(text[i]);
        char32_t c = 0xFFFD;
        size_t length = 1;
        if (b < 0x80) {
            c = b;
        } else {
            const size_t extra = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 && b < 0xF0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : 0;
            char32_t value = b & (0x3F >> extra);
            bool valid = extra != 0 && i + extra < n + 1 && i + extra <= n;
            for (size_t k = 1; valid && k <= extra; ++k) {
                if (i + k >= n || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                    valid = false;
                else
                    value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            }
            const char32_t least[] = {0, 0x80, 0x800, 0x10000};
            if (valid && value >= least[extra] && value <= 0x10FFFF && !(value >= 0xD800 && value < 0xE000)) {
                c = value;
                length = extra + 1;
            }
        }
        i += length;
        if (c == '\r') {
            if (i < n && text[i] == '\n')
                ++i;
            c = '\n';
        } else if (c == '\f') {
            c = '\n';
        } else if (c == 0) {
            c = 0xFFFD;
        }
        out.push_back(c);
    }
    return out;
}

class Tokenizer {
public:
    explicit Tokenizer(std::u32string text) : in(std::move(text)) {}

    std::vector<Token> All()
    {
        std::vector<Token> tokens;
        for (;;) {
            tokens.push_back(Next());
            if (tokens.back().kind == Kind::END)
                return tokens;
        }
    }

    const std::u32string& Text() const { return in; }

private:
    char32_t At(size_t k) const { return k < in.size() ? in[k] : 0; }
    bool AtEnd(size_t k) const { return k >= in.size(); }
    static bool ValidEscape(char32_t first, char32_t second, bool secondAtEnd)
    {
        return first == '\\' && !secondAtEnd && !IsNewline(second);
    }
    bool ValidEscapeAt(size_t k) const { return !AtEnd(k) && ValidEscape(in[k], At(k + 1), AtEnd(k + 1)); }
    bool StartsIdentAt(size_t k) const
    {
        if (AtEnd(k))
            return false;
        const char32_t c = in[k];
        if (c == '-')
            return (!AtEnd(k + 1) && (IsNameStart(in[k + 1]) || in[k + 1] == '-')) || ValidEscapeAt(k + 1);
        if (IsNameStart(c))
            return true;
        return ValidEscapeAt(k);
    }
    bool StartsNumberAt(size_t k) const
    {
        const char32_t c = At(k);
        if (AtEnd(k))
            return false;
        if (c == '+' || c == '-') {
            if (IsDigit(At(k + 1)) && !AtEnd(k + 1))
                return true;
            return At(k + 1) == '.' && !AtEnd(k + 2) && IsDigit(At(k + 2));
        }
        if (c == '.')
            return !AtEnd(k + 1) && IsDigit(At(k + 1));
        return IsDigit(c);
    }

    // After the backslash.
    char32_t ConsumeEscape()
    {
        if (AtEnd(at))
            return 0xFFFD;
        char32_t c = in[at++];
        if (!IsHex(c))
            return c;
        char32_t value = 0;
        size_t digits = 0;
        at--;
        while (digits < 6 && !AtEnd(at) && IsHex(in[at])) {
            const char32_t d = in[at++];
            value = value * 16 + (IsDigit(d) ? d - '0' : (d | 0x20) - 'a' + 10);
            ++digits;
        }
        if (!AtEnd(at) && IsWhitespace(in[at]))
            ++at;
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value < 0xE000))
            return 0xFFFD;
        return value;
    }

    std::u32string ConsumeName()
    {
        std::u32string name;
        for (;;) {
            if (!AtEnd(at) && IsName(in[at])) {
                name.push_back(in[at++]);
            } else if (ValidEscapeAt(at)) {
                ++at;
                name.push_back(ConsumeEscape());
            } else {
                return name;
            }
        }
    }

    void ConsumeNumber(Token& token)
    {
        std::string repr;
        token.integer = true;
        token.sign = At(at) == '+' || At(at) == '-';
        if (token.sign)
            repr.push_back(static_cast<char>(in[at++]));
        while (!AtEnd(at) && IsDigit(in[at]))
            repr.push_back(static_cast<char>(in[at++]));
        if (At(at) == '.' && !AtEnd(at + 1) && IsDigit(At(at + 1))) {
            token.integer = false;
            repr.push_back(static_cast<char>(in[at++]));
            while (!AtEnd(at) && IsDigit(in[at]))
                repr.push_back(static_cast<char>(in[at++]));
        }
        if ((At(at) == 'e' || At(at) == 'E') &&
            ((!AtEnd(at + 1) && IsDigit(At(at + 1))) ||
             ((At(at + 1) == '+' || At(at + 1) == '-') && !AtEnd(at + 2) && IsDigit(At(at + 2))))) {
            token.integer = false;
            repr.push_back('e');
            ++at;
            if (At(at) == '+' || At(at) == '-')
                repr.push_back(static_cast<char>(in[at++]));
            while (!AtEnd(at) && IsDigit(in[at]))
                repr.push_back(static_cast<char>(in[at++]));
        }
        token.number = std::strtod(repr.c_str(), nullptr);
    }

    void ConsumeNumeric(Token& token)
    {
        ConsumeNumber(token);
        if (StartsIdentAt(at)) {
            token.kind = Kind::DIMENSION;
            token.value = ConsumeName();
        } else if (At(at) == '%' && !AtEnd(at)) {
            ++at;
            token.kind = Kind::PERCENTAGE;
        } else {
            token.kind = Kind::NUMBER;
        }
    }

    void ConsumeBadUrlRemnants()
    {
        while (!AtEnd(at)) {
            const char32_t c = in[at++];
            if (c == ')')
                return;
            if (ValidEscape(c, At(at), AtEnd(at)))
                ConsumeEscape();
        }
    }

    void ConsumeUrl(Token& token)
    {
        token.kind = Kind::URL;
        while (!AtEnd(at) && IsWhitespace(in[at]))
            ++at;
        for (;;) {
            if (AtEnd(at))
                return;
            const char32_t c = in[at++];
            if (c == ')')
                return;
            if (IsWhitespace(c)) {
                while (!AtEnd(at) && IsWhitespace(in[at]))
                    ++at;
                if (AtEnd(at) || in[at] == ')') {
                    if (!AtEnd(at))
                        ++at;
                    return;
                }
                token.kind = Kind::BAD_URL;
                ConsumeBadUrlRemnants();
                return;
            }
            if (c == '"' || c == '\'' || c == '(' || c < 0x20 || c == 0x7F) {
                token.kind = Kind::BAD_URL;
                ConsumeBadUrlRemnants();
                return;
            }
            if (c == '\\') {
                if (ValidEscape(c, At(at), AtEnd(at))) {
                    token.value.push_back(ConsumeEscape());
                } else {
                    token.kind = Kind::BAD_URL;
                    ConsumeBadUrlRemnants();
                    return;
                }
                continue;
            }
            token.value.push_back(c);
        }
    }

    void ConsumeIdentLike(Token& token)
    {
        token.value = ConsumeName();
        std::u32string lower = token.value;
        for (char32_t& c : lower)
            if (c >= 'A' && c <= 'Z')
                c += 'a' - 'A';
        if (lower == U"url" && At(at) == '(' && !AtEnd(at)) {
            ++at;
            size_t k = at;
            while (!AtEnd(k) && !AtEnd(k + 1) && IsWhitespace(in[k]) && IsWhitespace(in[k + 1]))
                ++k;
            at = k;
            const char32_t next = IsWhitespace(At(at)) && !AtEnd(at) ? At(at + 1) : At(at);
            if (next == '"' || next == '\'') {
                token.kind = Kind::FUNCTION;
                return;
            }
            ConsumeUrl(token);
            return;
        }
        if (At(at) == '(' && !AtEnd(at)) {
            ++at;
            token.kind = Kind::FUNCTION;
            return;
        }
        token.kind = Kind::IDENT;
    }

    void ConsumeString(Token& token, char32_t ending)
    {
        token.kind = Kind::STRING;
        for (;;) {
            if (AtEnd(at))
                return;
            const char32_t c = in[at++];
            if (c == ending)
                return;
            if (IsNewline(c)) {
                --at;
                token.kind = Kind::BAD_STRING;
                return;
            }
            if (c == '\\') {
                if (AtEnd(at))
                    continue;
                if (IsNewline(in[at])) {
                    ++at;
                    continue;
                }
                token.value.push_back(ConsumeEscape());
                continue;
            }
            token.value.push_back(c);
        }
    }

    void ConsumeComments()
    {
        while (At(at) == '/' && At(at + 1) == '*' && !AtEnd(at + 1)) {
            const size_t end = in.find(U"*/", at + 2);
            at = end == std::u32string::npos ? in.size() : end + 2;
        }
    }

    Token Next()
    {
        ConsumeComments();
        Token token;
        token.from = at;
        if (AtEnd(at)) {
            token.kind = Kind::END;
            token.to = at;
            return token;
        }
        const char32_t c = in[at];
        if (IsWhitespace(c)) {
            while (!AtEnd(at) && IsWhitespace(in[at]))
                ++at;
            token.kind = Kind::WHITESPACE;
        } else if (c == '"' || c == '\'') {
            ++at;
            ConsumeString(token, c);
        } else if (c == '#') {
            if ((!AtEnd(at + 1) && IsName(in[at + 1])) || ValidEscapeAt(at + 1)) {
                ++at;
                token.kind = Kind::HASH;
                token.id = StartsIdentAt(at);
                token.value = ConsumeName();
            } else {
                ++at;
                token.kind = Kind::DELIM;
                token.delim = c;
            }
        } else if (c == '(' || c == ')' || c == ',' || c == ':' || c == ';' || c == '[' || c == ']' || c == '{' ||
                   c == '}') {
            ++at;
            const Kind kinds[] = {Kind::OPEN_PAREN,   Kind::CLOSE_PAREN,  Kind::COMMA,      Kind::COLON,
                                  Kind::SEMICOLON,    Kind::OPEN_SQUARE,  Kind::CLOSE_SQUARE, Kind::OPEN_CURLY,
                                  Kind::CLOSE_CURLY};
            token.kind = kinds[std::strchr("(),:;[]{}", static_cast<char>(c)) - "(),:;[]{}"];
        } else if (c == '+' || c == '.') {
            if (StartsNumberAt(at)) {
                ConsumeNumeric(token);
            } else {
                ++at;
                token.kind = Kind::DELIM;
                token.delim = c;
            }
        } else if (c == '-') {
            if (StartsNumberAt(at)) {
                ConsumeNumeric(token);
            } else if (At(at + 1) == '-' && At(at + 2) == '>' && !AtEnd(at + 2)) {
                at += 3;
                token.kind = Kind::CDC;
            } else if (StartsIdentAt(at)) {
                ConsumeIdentLike(token);
            } else {
                ++at;
                token.kind = Kind::DELIM;
                token.delim = c;
            }
        } else if (c == '<' && in.compare(at + 1, 3, U"!--") == 0) {
            at += 4;
            token.kind = Kind::CDO;
        } else if (c == '@' && StartsIdentAt(at + 1)) {
            ++at;
            token.kind = Kind::AT_KEYWORD;
            token.value = ConsumeName();
        } else if (c == '\\') {
            if (ValidEscapeAt(at)) {
                ConsumeIdentLike(token);
            } else {
                ++at;
                token.kind = Kind::DELIM;
                token.delim = c;
            }
        } else if (IsDigit(c)) {
            ConsumeNumeric(token);
        } else if (IsNameStart(c)) {
            ConsumeIdentLike(token);
        } else {
            ++at;
            token.kind = Kind::DELIM;
            token.delim = c;
        }
        token.to = at;
        return token;
    }

    std::u32string in;
    size_t at = 0;
};

// ---------------------------------------------------------------------------
// Writing the canonical form.

std::string Utf8(const std::u32string& text)
{
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string Lower(const std::u32string& text)
{
    std::string out;
    for (char32_t c : text)
        out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c < 0x80 ? static_cast<char>(c) : '?';
    // A name with other characters matches none of the known ones.
    return std::any_of(text.begin(), text.end(), [](char32_t c) { return c >= 0x80; }) ? std::string("?") + out
                                                                                         : out;
}

std::string HexEscape(char32_t c)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\%x ", static_cast<unsigned>(c));
    return buffer;
}

// An identifier as printable ASCII that reads back as the same name: every
// character beyond letters, digits, '-' and '_' as a hexadecimal escape.
std::string WriteIdent(const std::u32string& name)
{
    std::string out;
    for (size_t k = 0; k < name.size(); ++k) {
        const char32_t c = name[k];
        const bool leadingDigit = IsDigit(c) && (k == 0 || (k == 1 && name[0] == '-'));
        if (leadingDigit || !(IsLetter(c) || IsDigit(c) || c == '-' || c == '_'))
            out += HexEscape(c);
        else if (c == '-' && k == 0 && name.size() == 1)
            out += "\\-";
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

// A string as printable ASCII between double quotes.
std::string WriteString(const std::u32string& text)
{
    std::string out = "\"";
    for (char32_t c : text) {
        if (c == '"' || c == '\\')
            out += std::string("\\") + static_cast<char>(c);
        else if (c < 0x20 || c >= 0x7F || c == '<' || c == '&' || c == '>' || c == '\'')
            out += HexEscape(c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out + "\"";
}

std::string WriteNumber(double value)
{
    char buffer[64];
    if (value == std::floor(value) && std::fabs(value) < 1e9) {
        std::snprintf(buffer, sizeof buffer, "%.0f", value);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.6f", value);
        char* end = buffer + std::strlen(buffer);
        while (end > buffer && end[-1] == '0')
            *--end = 0;
        if (end > buffer && end[-1] == '.')
            *--end = 0;
    }
    return std::string(buffer) == "-0" ? "0" : buffer;
}

// ---------------------------------------------------------------------------
// The lines that name what a sheet holds beyond the allowed styles.

// Text read from a part, fit for such a line: printable ASCII, anything
// else as '?', runs of white space as one space, at most 32 characters.
std::string Shown(const std::u32string& text)
{
    std::string out;
    for (char32_t c : text) {
        if (IsWhitespace(c)) {
            if (!out.empty() && out.back() != ' ')
                out.push_back(' ');
        } else {
            out.push_back(c > 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out.size() > 32 ? out.substr(0, 32) + "..." : out;
}

std::string PropertyFound(const std::string& name)
{
    return Format(TranslateText("die Stilangabe \xe2\x80\x9e%s\xe2\x80\x9c"), name);
}

std::string ValueFound(const std::string& name, const std::string& value)
{
    return FormatEach(TranslateText("die Stilangabe \xe2\x80\x9e%s: %s\xe2\x80\x9c"), {name, value});
}

std::string SelectorFound(const std::string& selector)
{
    return Format(TranslateText("den Selektor \xe2\x80\x9e%s\xe2\x80\x9c"), selector);
}

std::string RuleFound(const std::string& rule)
{
    return Format(TranslateText("die Stilregel \xe2\x80\x9e%s\xe2\x80\x9c"), rule);
}

std::string Unreadable()
{
    return TranslateText("eine Stilangabe, die die Anzeige nicht lesen kann");
}

// ---------------------------------------------------------------------------
// Values.

// A component value of a declaration: a token, or a function with its
// arguments (white space dropped).
struct Component {
    Token token;
    std::vector<Token> arguments;  // of a function
};

bool InWords(const char* words, const std::string& word)
{
    return !word.empty() && (std::string(" ") + words + " ").find(" " + word + " ") != std::string::npos;
}

bool IsIdent(const Component& value, const char* words)
{
    return value.token.kind == Kind::IDENT && InWords(words, Lower(value.token.value));
}

bool IsDelim(const Component& value, char32_t c)
{
    return value.token.kind == Kind::DELIM && value.token.delim == c;
}

// A selector that matches no element.
const char* const NEVER_MATCHES = ":not(*)";

// The colour keywords, each an opaque colour.
const char* const COLOUR_NAMES =
    "aliceblue antiquewhite aqua aquamarine azure beige bisque black blanchedalmond blue blueviolet brown "
    "burlywood cadetblue chartreuse chocolate coral cornflowerblue cornsilk crimson cyan darkblue darkcyan "
    "darkgoldenrod darkgray darkgreen darkgrey darkkhaki darkmagenta darkolivegreen darkorange darkorchid darkred "
    "darksalmon darkseagreen darkslateblue darkslategray darkslategrey darkturquoise darkviolet deeppink "
    "deepskyblue dimgray dimgrey dodgerblue firebrick floralwhite forestgreen fuchsia gainsboro ghostwhite gold "
    "goldenrod gray green greenyellow grey honeydew hotpink indianred indigo ivory khaki lavender lavenderblush "
    "lawngreen lemonchiffon lightblue lightcoral lightcyan lightgoldenrodyellow lightgray lightgreen lightgrey "
    "lightpink lightsalmon lightseagreen lightskyblue lightslategray lightslategrey lightsteelblue lightyellow lime "
    "limegreen linen magenta maroon mediumaquamarine mediumblue mediumorchid mediumpurple mediumseagreen "
    "mediumslateblue mediumspringgreen mediumturquoise mediumvioletred midnightblue mintcream mistyrose moccasin "
    "navajowhite navy oldlace olive olivedrab orange orangered orchid palegoldenrod palegreen paleturquoise "
    "palevioletred papayawhip peachpuff peru pink plum powderblue purple rebeccapurple red rosybrown royalblue "
    "saddlebrown salmon sandybrown seagreen seashell sienna silver skyblue slateblue slategray slategrey snow "
    "springgreen steelblue tan teal thistle tomato turquoise violet wheat white whitesmoke yellow yellowgreen";

// The alpha of rgba() or hsla(): a number from 0 to 1 or a percentage;
// its canonical number, or empty.
std::string ReadAlpha(const Token& token)
{
    if (token.kind == Kind::NUMBER && token.number >= 0 && token.number <= 1)
        return WriteNumber(token.number);
    if (token.kind == Kind::PERCENTAGE && token.number >= 0 && token.number <= 100)
        return WriteNumber(token.number / 100);
    return std::string();
}

// A colour as CSS 2 writes one (a name, #rgb, #rrggbb, rgb() of three
// integers or three percentages), as rgba() with an alpha, as hsl() or
// hsla() (written again as rgb() or rgba() of integers), or transparent
// where allowed: its canonical text, or empty. Whether text stands out from
// what is drawn behind it, colours that let the background through too, is
// judged on the drawn page.
std::string ReadColour(const Component& value, bool orTransparent = false)
{
    const Token& token = value.token;
    if (token.kind == Kind::IDENT)
        return IsIdent(value, COLOUR_NAMES) || (orTransparent && IsIdent(value, "transparent"))
                   ? Lower(token.value)
                   : std::string();
    if (token.kind == Kind::HASH) {
        const std::string hex = Lower(token.value);
        if ((hex.size() != 3 && hex.size() != 6) ||
            !std::all_of(hex.begin(), hex.end(), [](char c) { return IsHex(static_cast<char32_t>(c)); }))
            return std::string();
        return "#" + (hex.size() == 3 ? std::string{hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]} : hex);
    }
    if (token.kind != Kind::FUNCTION)
        return std::string();
    const std::string function = Lower(token.value);
    const std::vector<Token>& a = value.arguments;
    // Three values, and with the alpha functions a fourth, between commas.
    const bool alpha = function == "rgba" || function == "hsla";
    const size_t count = alpha ? 7 : 5;
    if (a.size() != count)
        return std::string();
    for (size_t k = 1; k < count; k += 2)
        if (a[k].kind != Kind::COMMA)
            return std::string();
    const std::string alphaText = alpha ? ReadAlpha(a[6]) : std::string();
    if (alpha && alphaText.empty())
        return std::string();
    const auto written = [&](const std::string& r, const std::string& g, const std::string& b) {
        return alpha ? "rgba(" + r + ", " + g + ", " + b + ", " + alphaText + ")"
                     : "rgb(" + r + ", " + g + ", " + b + ")";
    };
    if (function == "rgb" || function == "rgba") {
        const Kind kind = a[0].kind;
        for (size_t k = 0; k < 5; k += 2)
            if (a[k].kind != kind || !a[k].integer || a[k].number < 0 ||
                (kind == Kind::NUMBER ? a[k].number > 255 : kind == Kind::PERCENTAGE ? a[k].number > 100 : true))
                return std::string();
        const std::string unit = kind == Kind::PERCENTAGE ? "%" : "";
        return written(WriteNumber(a[0].number) + unit, WriteNumber(a[2].number) + unit,
                       WriteNumber(a[4].number) + unit);
    }
    if (function == "hsl" || function == "hsla") {
        if (a[0].kind != Kind::NUMBER || !std::isfinite(a[0].number) || std::fabs(a[0].number) > 1e6 ||
            a[2].kind != Kind::PERCENTAGE || a[4].kind != Kind::PERCENTAGE || a[2].number < 0 ||
            a[2].number > 100 || a[4].number < 0 || a[4].number > 100)
            return std::string();
        // CSS Color's conversion, each channel rounded to an integer.
        const double hue = std::fmod(std::fmod(a[0].number, 360) + 360, 360) / 360;
        const double s = a[2].number / 100, l = a[4].number / 100;
        const double q = l <= 0.5 ? l * (1 + s) : l + s - l * s;
        const double p = 2 * l - q;
        const auto channel = [p, q](double t) {
            t = t < 0 ? t + 1 : t > 1 ? t - 1 : t;
            const double c = t < 1.0 / 6 ? p + (q - p) * 6 * t
                             : t < 0.5   ? q
                             : t < 2.0 / 3 ? p + (q - p) * (2.0 / 3 - t) * 6
                                           : p;
            return WriteNumber(std::round(c * 255));
        };
        return written(channel(hue + 1.0 / 3), channel(hue), channel(hue - 1.0 / 3));
    }
    return std::string();
}

// The units of a length in CSS 2; rem is read as pixels of the viewer's
// root size.
const char* const LENGTH_UNITS = "px pt pc in cm mm em ex";
// The font size of a laid-out page's root element, in pixels, which the
// viewer's fixed stylesheet sets (MarkupAllowlist.h).
constexpr double VIEW_ROOT_FONT_SIZE = 16;

// What a length value may be beside a length of LENGTH_UNITS (or a
// unitless 0), never negative.
enum : unsigned {
    PERCENT = 1,   // a percentage
    AUTO = 2,      // the keyword auto
    NONE = 4,      // the keyword none
    NORMAL = 8,    // the keyword normal
    NUMBER = 16,   // any number (a factor of the font size)
    POSITIVE = 32  // and not zero
};

// A length: its canonical text, or empty.
std::string ReadLength(const Component& value, unsigned admitted)
{
    const Token& token = value.token;
    if (token.kind == Kind::IDENT) {
        const std::string word = Lower(token.value);
        const bool known = ((admitted & AUTO) && word == "auto") || ((admitted & NONE) && word == "none") ||
                           ((admitted & NORMAL) && word == "normal");
        return known ? word : std::string();
    }
    if (!std::isfinite(token.number) || token.number < 0 || ((admitted & POSITIVE) && token.number == 0))
        return std::string();
    switch (token.kind) {
    case Kind::NUMBER:
        if (admitted & NUMBER)
            return WriteNumber(token.number);
        return token.number == 0 ? "0" : std::string();
    case Kind::PERCENTAGE: return admitted & PERCENT ? WriteNumber(token.number) + "%" : std::string();
    case Kind::DIMENSION: {
        const std::string unit = Lower(token.value);
        // Against the viewer's root size, whatever size the part gives its
        // root element.
        if (unit == "rem")
            return std::isfinite(token.number * VIEW_ROOT_FONT_SIZE)
                       ? WriteNumber(token.number * VIEW_ROOT_FONT_SIZE) + "px"
                       : std::string();
        return InWords(LENGTH_UNITS, unit) ? WriteNumber(token.number) + unit : std::string();
    }
    default: return std::string();
    }
}

// A font size: a keyword, or a length or percentage above zero. Small
// print is drawn at the view's reading size (ViewerWebSettings.h); a zero
// size is drawn as nothing.
std::string ReadFontSize(const Component& value)
{
    if (IsIdent(value, "xx-small x-small small medium large x-large xx-large xxx-large smaller larger"))
        return Lower(value.token.value);
    return ReadLength(value, PERCENT | POSITIVE);
}

bool spacingBoundsOn = true;

// A length (a dimension) in font sizes: an absolute length against the
// root's; nothing for a unit of another kind.
std::optional<double> InEms(const Component& value)
{
    const std::string unit = Lower(value.token.value);
    static const std::pair<const char*, double> perEm[] = {
        {"em", 1},
        {"ex", 0.5},
        {"rem", 1},
        {"px", 1 / VIEW_ROOT_FONT_SIZE},
        {"pt", 4.0 / 3 / VIEW_ROOT_FONT_SIZE},
        {"pc", 16 / VIEW_ROOT_FONT_SIZE},
        {"in", 96 / VIEW_ROOT_FONT_SIZE},
        {"cm", 96 / 2.54 / VIEW_ROOT_FONT_SIZE},
        {"mm", 96 / 25.4 / VIEW_ROOT_FONT_SIZE},
    };
    for (const auto& [name, factor] : perEm)
        if (unit == name)
            return value.token.number * factor;
    return std::nullopt;
}

// A letter or word spacing as ordinary documents use it: at most `most`
// times the font size (an absolute length against the root's), so that a
// number stays a number and a line a line.
std::string ReadSpacing(const Component& value, double most)
{
    const std::string written = ReadLength(value, NORMAL);
    if (written.empty() || !spacingBoundsOn || value.token.kind != Kind::DIMENSION)
        return written;
    const std::optional<double> ems = InEms(value);
    return ems && *ems <= most ? written : std::string();
}

// A corner's radius, at most RADIUS_BOUND: a rounded corner hides what
// lies in it (a box that clips cuts its content there, a background leaves
// what is under the box), and within this bound it reaches no letter's
// ink. A larger one, or one in % of the box, is written as the bound.
const char* const RADIUS_BOUND = "0.25em";
constexpr double RADIUS_MOST_EM = 0.25;
std::string ReadRadius(const Component& value)
{
    const std::string written = ReadLength(value, PERCENT);
    if (written.empty() || value.token.kind == Kind::NUMBER)
        return written;
    if (value.token.kind == Kind::PERCENTAGE)
        return value.token.number == 0 ? written : RADIUS_BOUND;
    const std::optional<double> ems = InEms(value);
    return !ems ? std::string() : *ems <= RADIUS_MOST_EM ? written : RADIUS_BOUND;
}

std::string ReadLineHeight(const Component& value)
{
    return ReadLength(value, PERCENT | NORMAL | NUMBER);
}

std::string ReadFontWeight(const Component& value)
{
    const Token& token = value.token;
    if (token.kind == Kind::NUMBER && token.integer && token.number >= 100 && token.number <= 900 &&
        std::fmod(token.number, 100) == 0)
        return WriteNumber(token.number);
    return IsIdent(value, "normal bold bolder lighter") ? Lower(token.value) : std::string();
}

std::string ReadBorderWidth(const Component& value)
{
    return IsIdent(value, "thin medium thick") ? Lower(value.token.value) : ReadLength(value, 0);
}

const char* const BORDER_STYLES = "none hidden solid dotted dashed double groove ridge inset outset";
const char* const GENERIC_FAMILIES = "serif sans-serif monospace cursive fantasy system-ui";
const char* const WIDE_KEYWORDS = "inherit initial unset revert revert-layer default";
const char* const LIST_STYLE_TYPES =
    "disc circle square decimal decimal-leading-zero lower-roman upper-roman lower-greek lower-latin upper-latin "
    "armenian georgian lower-alpha upper-alpha none";

// The text fonts a family name may bring on screen; the fonts of symbols
// installed beside them claim the letters' code points as well, but draw
// other characters for them.
const char* const TEXT_FONTS[] = {
    "DejaVu Sans",   "DejaVu Sans Mono", "DejaVu Serif",   "Liberation Sans", "Liberation Sans Narrow",
    "Liberation Serif", "Liberation Mono", "Nimbus Roman",  "Nimbus Sans",     "Nimbus Sans Narrow",
    "Nimbus Mono PS", "Noto Mono",       "Noto Sans Mono", "Noto Sans",       "Noto Serif",
    "C059",          "P052",             "URW Bookman",    "URW Gothic",      "FreeSans",
    "FreeSerif",     "FreeMono",
};

// Whether the font that a family name brings on screen (or, when no font
// has the name, the one fontconfig falls back to) is one of TEXT_FONTS and
// writes German text.
bool FamilyWritesText(const std::string& family)
{
    static std::mutex lock;
    static std::map<std::string, bool> known;
    std::lock_guard<std::mutex> guard(lock);
    const auto found = known.find(family);
    if (found != known.end())
        return found->second;
    bool writes = false;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    if (match != nullptr) {
        FcLangSet* languages = nullptr;
        FcChar8* name = nullptr;
        writes = FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch &&
                 std::any_of(std::begin(TEXT_FONTS), std::end(TEXT_FONTS),
                             [name](const char* text) { return std::strcmp(text, reinterpret_cast<char*>(name)) == 0; }) &&
                 FcPatternGetLangSet(match, FC_LANG, 0, &languages) == FcResultMatch &&
                 FcLangSetHasLang(languages, reinterpret_cast<const FcChar8*>("de")) != FcLangDifferentLang;
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    if (known.size() < 1024)
        known.emplace(family, writes);
    return writes;
}

// A list of font families from first to last (commas between them):
// generic families and names of TEXT_FONTS, each name looked up while
// familiesLeft lasts. Its canonical text, or empty.
std::string ReadFamilies(std::vector<Component>::const_iterator first, std::vector<Component>::const_iterator last,
                         size_t& familiesLeft)
{
    std::string out;
    while (true) {
        const auto end = std::find_if(first, last, [](const Component& v) { return v.token.kind == Kind::COMMA; });
        if (end == first)
            return std::string();
        std::string written;
        std::string name;
        if (end - first == 1 && first->token.kind == Kind::STRING) {
            written = WriteString(first->token.value);
            name = Utf8(first->token.value);
        } else if (end - first == 1 && IsIdent(*first, GENERIC_FAMILIES)) {
            written = Lower(first->token.value);
        } else {
            for (auto word = first; word != end; ++word) {
                if (word->token.kind != Kind::IDENT)
                    return std::string();
                written += (written.empty() ? "" : " ") + WriteIdent(word->token.value);
                name += (name.empty() ? "" : " ") + Utf8(word->token.value);
            }
        }
        if (!name.empty() && (name.size() > 64 || familiesLeft == 0 || !FamilyWritesText(name)))
            return std::string();
        if (!name.empty())
            --familiesLeft;
        out += (out.empty() ? "" : ", ") + written;
        if (end == last)
            return out;
        first = end + 1;
    }
}

// The shorthand font: style, variant and weight in any order, each at
// most once, the size, a line height after '/', the families; no system
// font.
std::string ReadFont(const std::vector<Component>& values, size_t& familiesLeft)
{
    std::string out;
    size_t k = 0;
    bool style = false, variant = false, weight = false;
    for (size_t prefix = 0; prefix < 3 && k < values.size(); ++prefix, ++k) {
        const Component& value = values[k];
        std::string one;
        if (IsIdent(value, "normal"))
            one = "normal";
        else if (!style && IsIdent(value, "italic oblique"))
            style = !(one = Lower(value.token.value)).empty();
        else if (!variant && IsIdent(value, "small-caps"))
            variant = !(one = "small-caps").empty();
        else if (!weight && !IsIdent(value, "bolder lighter") && !(one = ReadFontWeight(value)).empty())
            weight = true;  // (the relative weights are not read in the shorthand)
        else
            break;
        out += one + " ";
    }
    if (k >= values.size())
        return std::string();
    const std::string size = ReadFontSize(values[k++]);
    if (size.empty())
        return std::string();
    out += size;
    if (k < values.size() && IsDelim(values[k], '/')) {
        const std::string height = k + 1 < values.size() ? ReadLineHeight(values[k + 1]) : std::string();
        if (height.empty())
            return std::string();
        out += "/" + height;
        k += 2;
    }
    const std::string families = k < values.size() ? ReadFamilies(values.begin() + static_cast<std::ptrdiff_t>(k),
                                                                   values.end(), familiesLeft)
                                                   : std::string();
    return families.empty() ? std::string() : out + " " + families;
}

// How pages break in print: read, and left out of the canonical form, as
// the view shows no pages.
#define PAGE_BREAKS "page-break-before page-break-after page-break-inside break-before break-after break-inside"

// The properties the reader knows (names separated by spaces).
const char* const KNOWN_PROPERTIES =
    "font font-weight font-style font-variant font-stretch font-family font-size line-height text-align "
    "text-decoration text-indent letter-spacing word-spacing white-space vertical-align color background-color "
    "background margin margin-top margin-right margin-bottom margin-left padding padding-top padding-right "
    "padding-bottom padding-left border border-top border-right border-bottom border-left border-width "
    "border-style border-color border-top-width border-top-style border-top-color border-right-width "
    "border-right-style border-right-color border-bottom-width border-bottom-style border-bottom-color "
    "border-left-width border-left-style border-left-color border-collapse border-spacing caption-side "
    "empty-cells table-layout width min-width max-width overflow list-style list-style-type list-style-position "
    "display box-sizing height min-height border-radius border-top-left-radius border-top-right-radius "
    "border-bottom-right-radius border-bottom-left-radius " PAGE_BREAKS;

// What ReadValue gives for a page break it read: the declaration is left
// out.
const char* const PAGE_BREAK_READ = " ";

// The canonical text of a declaration's values for property (a name of
// KNOWN_PROPERTIES, lower case), or empty when they are not allowed.
std::string ReadValue(const std::string& property, const std::vector<Component>& values, size_t& familiesLeft)
{
    const size_t n = values.size();
    if (n == 0)
        return std::string();
    for (const Component& value : values)
        if (IsIdent(value, WIDE_KEYWORDS))
            return std::string();
    const bool commas = std::any_of(values.begin(), values.end(),
                                    [](const Component& v) { return v.token.kind == Kind::COMMA; });
    if (commas && property != "font-family" && property != "font")
        return std::string();
    const auto single = [&](const char* words) {
        return n == 1 && IsIdent(values[0], words) ? Lower(values[0].token.value) : std::string();
    };
    const auto one = [&](const std::function<std::string(const Component&)>& read) {
        return n == 1 ? read(values[0]) : std::string();
    };
    // One to most values, each read by read.
    const auto sides = [&](const std::function<std::string(const Component&)>& read, size_t most = 4) {
        if (n > most)
            return std::string();
        std::string out;
        for (const Component& value : values) {
            const std::string written = read(value);
            if (written.empty())
                return std::string();
            out += (out.empty() ? "" : " ") + written;
        }
        return out;
    };
    // Each of the readers at most once, in any order.
    const auto anyOrder = [&](std::vector<std::function<std::string(const Component&)>> readers) {
        std::vector<bool> used(readers.size());
        std::string out;
        for (const Component& value : values) {
            std::string written;
            for (size_t r = 0; r < readers.size() && written.empty(); ++r)
                if (!used[r] && !(written = readers[r](value)).empty())
                    used[r] = true;
            if (written.empty())
                return std::string();
            out += (out.empty() ? "" : " ") + written;
        }
        return out;
    };
    const auto colour = [](const Component& value) { return ReadColour(value); };
    const auto margin = [](const Component& value) { return ReadLength(value, PERCENT | AUTO); };
    const auto padding = [](const Component& value) { return ReadLength(value, PERCENT); };
    const auto borderStyle = [](const Component& value) {
        return IsIdent(value, BORDER_STYLES) ? Lower(value.token.value) : std::string();
    };
    if (property == "font")
        return ReadFont(values, familiesLeft);
    if (property == "font-weight")
        return one(ReadFontWeight);
    if (property == "font-style")
        return single("normal italic oblique");
    if (property == "font-variant")
        return single("normal small-caps");
    if (property == "font-stretch")
        return single("normal ultra-condensed extra-condensed condensed semi-condensed semi-expanded expanded "
                      "extra-expanded ultra-expanded");
    if (property == "font-size")
        return one(ReadFontSize);
    if (property == "font-family")
        return ReadFamilies(values.begin(), values.end(), familiesLeft);
    if (property == "line-height")
        return one(ReadLineHeight);
    if (property == "text-align")
        return single("left right center justify start end");
    if (property == "text-decoration") {
        if (n == 1 && IsIdent(values[0], "none"))
            return "none";
        return anyOrder({[](const Component& v) { return IsIdent(v, "underline") ? "underline" : ""; },
                         [](const Component& v) { return IsIdent(v, "line-through") ? "line-through" : ""; },
                         [](const Component& v) { return IsIdent(v, "overline") ? "overline" : ""; }});
    }
    if (property == "text-indent")
        return one(padding);
    if (property == "letter-spacing")
        return one([](const Component& v) { return ReadSpacing(v, 0.3); });
    if (property == "word-spacing")
        return one([](const Component& v) { return ReadSpacing(v, 1); });
    if (property == "white-space")
        return single("normal pre nowrap pre-wrap pre-line");
    if (property == "vertical-align")
        return single("baseline sub super top text-top middle bottom text-bottom");
    if (property == "color")
        return one(colour);
    if (property == "background-color" || property == "background")
        return one([](const Component& v) { return ReadColour(v, true); });
    if (property == "margin")
        return sides(margin);
    if (property == "padding")
        return sides(padding);
    if (property == "border-width")
        return sides(ReadBorderWidth);
    if (property == "border-style")
        return sides(borderStyle);
    if (property == "border-color")
        return sides(colour);
    if (property == "border-spacing")
        return sides([](const Component& v) { return ReadLength(v, 0); }, 2);
    if (property == "border" || property == "border-top" || property == "border-right" ||
        property == "border-bottom" || property == "border-left")
        return anyOrder({ReadBorderWidth, borderStyle, colour});
    for (const char* side : {"top", "right", "bottom", "left"}) {
        const std::string suffix = std::string("-") + side;
        if (property == "margin" + suffix)
            return one(margin);
        if (property == "padding" + suffix)
            return one(padding);
        if (property == "border" + suffix + "-width")
            return one(ReadBorderWidth);
        if (property == "border" + suffix + "-style")
            return one(borderStyle);
        if (property == "border" + suffix + "-color")
            return one(colour);
    }
    if (property == "border-collapse")
        return single("collapse separate");
    if (property == "caption-side")
        return single("top bottom");
    if (property == "empty-cells")
        return single("show hide");
    if (property == "table-layout")
        return single("auto fixed");
    if (property == "width")
        return one([](const Component& v) { return ReadLength(v, PERCENT | AUTO); });
    if (property == "min-width")
        return one([](const Component& v) { return ReadLength(v, PERCENT | AUTO); });
    if (property == "max-width")
        return one([](const Component& v) { return ReadLength(v, PERCENT | NONE); });
    if (property == "overflow")
        return single("visible hidden scroll auto");
    // Boxes stay in their order and in the flow: no display that hides a
    // box, takes it out of a table or list, or orders its children anew.
    if (property == "display")
        return single("block inline inline-block");
    if (property == "box-sizing")
        return single("content-box border-box");
    // What a height hides or lets overflow is judged on the drawn page.
    if (property == "height" || property == "min-height")
        return one([](const Component& v) { return ReadLength(v, PERCENT | AUTO); });
    if (property == "border-radius") {
        // One to four radii, and after a '/' one to four more.
        const auto slash = std::find_if(values.begin(), values.end(), [](const Component& v) { return IsDelim(v, '/'); });
        const auto radii = [](std::vector<Component>::const_iterator first, std::vector<Component>::const_iterator last) {
            if (first == last || last - first > 4)
                return std::string();
            std::string out;
            for (auto v = first; v != last; ++v) {
                const std::string written = ReadRadius(*v);
                if (written.empty())
                    return std::string();
                out += (out.empty() ? "" : " ") + written;
            }
            return out;
        };
        const std::string across = radii(values.begin(), slash);
        if (slash == values.end() || across.empty())
            return across;
        const std::string down = radii(slash + 1, values.end());
        return down.empty() ? std::string() : across + " / " + down;
    }
    if (property.size() > 7 && property.compare(property.size() - 7, 7, "-radius") == 0)
        return sides([](const Component& v) { return ReadRadius(v); }, 2);
    if (property == "page-break-before" || property == "page-break-after")
        return single("auto always avoid left right") .empty() ? std::string() : PAGE_BREAK_READ;
    if (property == "page-break-inside")
        return single("auto avoid").empty() ? std::string() : PAGE_BREAK_READ;
    if (property == "break-before" || property == "break-after")
        return single("auto avoid always all avoid-page page left right recto verso avoid-column column "
                      "avoid-region region")
                       .empty()
                   ? std::string()
                   : PAGE_BREAK_READ;
    if (property == "break-inside")
        return single("auto avoid avoid-page avoid-column avoid-region").empty() ? std::string() : PAGE_BREAK_READ;
    if (property == "list-style-type")
        return single(LIST_STYLE_TYPES);
    if (property == "list-style-position")
        return single("inside outside");
    if (property == "list-style")
        return anyOrder({[](const Component& v) { return IsIdent(v, LIST_STYLE_TYPES) ? Lower(v.token.value) : ""; },
                         [](const Component& v) { return IsIdent(v, "inside outside") ? Lower(v.token.value) : ""; }});
    return std::string();
}

// ---------------------------------------------------------------------------
// Media types (CSS 2), of a style element's media attribute or an @media
// rule.

const char* const MEDIA_TYPES = "all aural braille embossed handheld print projection screen speech tty tv";

// ---------------------------------------------------------------------------
// Rules, selectors and declarations (CSS Syntax: a list of rules, at-rules,
// qualified rules, a list of declarations). What the engine would drop by
// its error recovery refuses the sheet here: the view gets only what was
// read. The tokens are read once, front to back, without recursion.

class Reader {
public:
    Reader(const std::string& text, const MediaView& view)
        : tokenizer(Preprocess(text)), tokens(tokenizer.All()), view(view)
    {
    }

    // A style sheet: rules of the screen written again; those of other
    // media, @charset and @page read and left out.
    CssRead Sheet()
    {
        bool inMedia = false;  // in the block of an @media rule of the screen
        while (refused.empty()) {
            const Token& token = tokens[at];
            if (token.kind == Kind::END) {
                if (inMedia)
                    refused = Unreadable();
                break;
            }
            if (inMedia && token.kind == Kind::CLOSE_CURLY) {
                ++at;
                inMedia = false;
            } else if (token.kind == Kind::WHITESPACE ||
                       (!inMedia && (token.kind == Kind::CDO || token.kind == Kind::CDC))) {
                ++at;
            } else if (token.kind == Kind::AT_KEYWORD) {
                inMedia = AtRule(inMedia);
            } else {
                QualifiedRule();
            }
        }
        return Result();
    }

    // A style attribute: declarations alone.
    CssRead Attribute()
    {
        const std::string declarations = Declarations(false, false);
        if (refused.empty() && tokens[at].kind != Kind::END)
            refused = Unreadable();
        canonical = declarations;
        return Result();
    }

    // A list of media types up to the end of the text.
    StyleMedia Media()
    {
        const StyleMedia media = MediaList();
        return tokens[at].kind == Kind::END ? media : StyleMedia::UNREAD;
    }

private:
    CssRead Result()
    {
        CssRead read;
        if (refused.empty())
            read.canonical = canonical;
        read.refused = refused;
        return read;
    }

    std::u32string TextOf(size_t fromToken, size_t toToken) const
    {
        const size_t from = tokens[fromToken].from;
        const size_t to = tokens[std::max(fromToken, toToken)].from;
        return tokenizer.Text().substr(from, to - from);
    }

    void SkipWhitespace()
    {
        while (tokens[at].kind == Kind::WHITESPACE)
            ++at;
    }

    // A list of media queries, up to a '{', a ';' or the end: whether one
    // of them holds for the view (SCREEN), none does (OTHER), or the list
    // cannot be read. Each query is a media type (with "only" or "not"
    // before it) and conditions joined by "and", or conditions alone; each
    // is decided here, once, for the view.
    StyleMedia MediaList()
    {
        bool holds = false;
        for (;;) {
            SkipWhitespace();
            std::optional<bool> query = MediaQuery();
            if (!query)
                return StyleMedia::UNREAD;
            holds = holds || *query;
            SkipWhitespace();
            const Kind next = tokens[at].kind;
            if (next == Kind::OPEN_CURLY || next == Kind::SEMICOLON || next == Kind::END)
                return holds ? StyleMedia::SCREEN : StyleMedia::OTHER;
            if (next != Kind::COMMA)
                return StyleMedia::UNREAD;
            ++at;
        }
    }

    // One media query at `at`: whether it holds for the view; nothing when
    // it cannot be read.
    std::optional<bool> MediaQuery()
    {
        bool negated = false;
        bool holds = true;
        bool wantCondition = false;  // the query begins with a condition, or "and" came
        const Token& first = tokens[at];
        if (first.kind == Kind::IDENT) {
            std::string word = Lower(first.value);
            if (word == "only" || word == "not") {
                negated = word == "not";
                ++at;
                SkipWhitespace();
                if (tokens[at].kind != Kind::IDENT)
                    return std::nullopt;
                word = Lower(tokens[at].value);
            }
            if (!InWords(MEDIA_TYPES, word))
                return std::nullopt;
            ++at;
            holds = InWords("screen all", word);
        } else if (first.kind == Kind::OPEN_PAREN) {
            wantCondition = true;
        } else {
            return std::nullopt;
        }
        for (;;) {
            SkipWhitespace();
            if (!wantCondition) {
                if (tokens[at].kind != Kind::IDENT || Lower(tokens[at].value) != "and")
                    return negated ? !holds : holds;
                ++at;
                SkipWhitespace();
            }
            const std::optional<bool> condition = MediaFeature();
            if (!condition)
                return std::nullopt;
            holds = holds && *condition;
            wantCondition = false;
        }
    }

    // A media feature in parentheses at `at`: whether it holds for the
    // view; nothing when it is none the reader knows.
    std::optional<bool> MediaFeature()
    {
        if (tokens[at].kind != Kind::OPEN_PAREN)
            return std::nullopt;
        ++at;
        SkipWhitespace();
        if (tokens[at].kind != Kind::IDENT)
            return std::nullopt;
        const std::string name = Lower(tokens[at++].value);
        SkipWhitespace();
        std::optional<Token> value;
        if (tokens[at].kind == Kind::COLON) {
            ++at;
            SkipWhitespace();
            if (tokens[at].kind == Kind::END)
                return std::nullopt;
            value = tokens[at];
            ++at;
            SkipWhitespace();
        }
        if (tokens[at].kind != Kind::CLOSE_PAREN)
            return std::nullopt;
        ++at;
        // The feature's name with "min-" or "max-" before it (after the
        // engine's own prefix, where it has one), or without.
        const auto prefixed = [&name](const char* feature, std::string& prefix) {
            const std::string engine = "-webkit-";
            const bool own = name.compare(0, engine.size(), engine) == 0;
            const std::string rest = own ? name.substr(engine.size()) : name;
            const std::string wanted = feature;
            const bool ownFeature = wanted.compare(0, engine.size(), engine) == 0;
            if (own != ownFeature)
                return false;
            for (const char* p : {"min-", "max-", ""}) {
                if (rest == std::string(p) + (ownFeature ? wanted.substr(engine.size()) : wanted)) {
                    prefix = p;
                    return true;
                }
            }
            return false;
        };
        // A number compared as the prefix says; without a value the
        // feature holds when it is not zero.
        const auto compare = [](const std::string& prefix, double actual, double given) {
            return prefix == "min-" ? actual >= given : prefix == "max-" ? actual <= given : actual == given;
        };
        std::string prefix;
        if (prefixed("width", prefix) || prefixed("device-width", prefix)) {
            if (!value)
                return prefix.empty() ? std::optional<bool>(view.width > 0) : std::nullopt;
            const std::optional<double> pixels = Pixels(*value);
            if (!pixels)
                return std::nullopt;
            return compare(prefix, view.width, *pixels);
        }
        if (prefixed("color", prefix) || prefixed("monochrome", prefix)) {
            // Eight bits a colour channel, no monochrome screen.
            const double bits = name.find("color") != std::string::npos ? 8 : 0;
            if (!value)
                return prefix.empty() ? std::optional<bool>(bits > 0) : std::nullopt;
            if (value->kind != Kind::NUMBER || !value->integer || value->number < 0)
                return std::nullopt;
            return compare(prefix, bits, value->number);
        }
        if (prefixed("-webkit-device-pixel-ratio", prefix) || prefixed("resolution", prefix)) {
            // One device pixel a CSS pixel.
            if (!value)
                return std::nullopt;
            double ratio = -1;
            const std::string unit = value->kind == Kind::DIMENSION ? Lower(value->value) : "";
            if (value->kind == Kind::NUMBER && name.find("ratio") != std::string::npos)
                ratio = value->number;
            else if (name.find("resolution") != std::string::npos && (unit == "dppx" || unit == "x"))
                ratio = value->number;
            else if (name.find("resolution") != std::string::npos && unit == "dpi")
                ratio = value->number / 96;
            else if (name.find("resolution") != std::string::npos && unit == "dpcm")
                ratio = value->number * 2.54 / 96;
            if (!std::isfinite(ratio) || ratio <= 0)
                return std::nullopt;
            return compare(prefix, 1, ratio);
        }
        if (name == "prefers-color-scheme" && value && value->kind == Kind::IDENT &&
            InWords("light dark", Lower(value->value)))
            return Lower(value->value) == "light";  // the view is dark on light
        return std::nullopt;
    }

    // A length of a media feature in CSS pixels (em and rem of the view's
    // root size); nothing when it is none.
    static std::optional<double> Pixels(const Token& token)
    {
        if (!std::isfinite(token.number) || token.number < 0)
            return std::nullopt;
        if (token.kind == Kind::NUMBER && token.number == 0)
            return 0.0;
        if (token.kind != Kind::DIMENSION)
            return std::nullopt;
        const std::string unit = Lower(token.value);
        const struct {
            const char* unit;
            double pixels;
        } units[] = {{"px", 1},        {"em", VIEW_ROOT_FONT_SIZE}, {"rem", VIEW_ROOT_FONT_SIZE}, {"pt", 96.0 / 72},
                     {"pc", 16},       {"in", 96},                  {"cm", 96 / 2.54},            {"mm", 96 / 25.4}};
        for (const auto& u : units)
            if (unit == u.unit)
                return token.number * u.pixels;
        return std::nullopt;
    }

    // Skips one component value: a token, or a block or function with all
    // it holds, its brackets matched as the engine matches them.
    void SkipComponentValue()
    {
        std::vector<Kind> closers;
        do {
            const Token& token = tokens[at];
            if (token.kind == Kind::END)
                return;
            ++at;
            if (token.kind == Kind::OPEN_CURLY)
                closers.push_back(Kind::CLOSE_CURLY);
            else if (token.kind == Kind::OPEN_SQUARE)
                closers.push_back(Kind::CLOSE_SQUARE);
            else if (token.kind == Kind::OPEN_PAREN || token.kind == Kind::FUNCTION)
                closers.push_back(Kind::CLOSE_PAREN);
            else if (!closers.empty() && token.kind == closers.back())
                closers.pop_back();
        } while (!closers.empty());
    }

    // Skips the rest of an at-rule: up to its ';', or its block.
    void SkipAtRule()
    {
        while (tokens[at].kind != Kind::END && tokens[at].kind != Kind::SEMICOLON &&
               tokens[at].kind != Kind::OPEN_CURLY)
            SkipComponentValue();
        if (tokens[at].kind == Kind::SEMICOLON)
            ++at;
        else
            SkipComponentValue();
    }

    // The at-rule at `at`; whether its block, of the screen's rules, is
    // open now.
    bool AtRule(bool inMedia)
    {
        const Token& keyword = tokens[at++];
        const std::string name = Lower(keyword.value);
        if (!inMedia && name == "charset") {
            SkipWhitespace();
            bool read = tokens[at].kind == Kind::STRING;
            if (read) {
                ++at;
                SkipWhitespace();
                read = tokens[at].kind == Kind::SEMICOLON;
            }
            if (read)
                ++at;
            else
                refused = RuleFound("@charset");
            return false;
        }
        if (!inMedia && name == "media") {
            switch (MediaList()) {
            case StyleMedia::UNREAD: refused = RuleFound("@media"); return false;
            case StyleMedia::OTHER: SkipAtRule(); return false;
            case StyleMedia::SCREEN: break;
            }
            return Take(Kind::OPEN_CURLY);
        }
        if (!inMedia && name == "page") {
            SkipAtRule();
            return false;
        }
        refused = RuleFound("@" + Shown(keyword.value));
        return inMedia;
    }

    // Takes a token of kind; without one the sheet cannot be read.
    bool Take(Kind kind)
    {
        if (tokens[at].kind != kind) {
            refused = Unreadable();
            return false;
        }
        ++at;
        return true;
    }

    void QualifiedRule()
    {
        const std::string selector = SelectorList();
        if (!refused.empty() || !Take(Kind::OPEN_CURLY))
            return;
        const std::string declarations = Declarations(true, true);
        if (refused.empty() && Take(Kind::CLOSE_CURLY))
            canonical += selector + "{" + declarations + "}";
    }

    // A selector list up to its block (CSS 2 and the structural selectors
    // of CSS 3): compounds of a type or '*', ids, classes, attribute
    // selectors and structural pseudo-classes, joined by white space, '>',
    // '+' or '~', grouped by commas. Its canonical text, or empty with
    // refused set.
    std::string SelectorList()
    {
        const size_t start = at;
        std::string selector;
        bool compoundOpen = false;   // simple selectors since the last combinator
        bool pendingSpace = false;   // white space after a compound
        bool combinatorOpen = true;  // a combinator or comma wants a compound next
        bool ok = true;
        while (ok) {
            const Token& token = tokens[at];
            if (token.kind == Kind::OPEN_CURLY || token.kind == Kind::END)
                break;
            if (token.kind == Kind::WHITESPACE) {
                ++at;
                pendingSpace = pendingSpace || compoundOpen;
                compoundOpen = false;
                continue;
            }
            const bool combinator =
                token.kind == Kind::COMMA ||
                (token.kind == Kind::DELIM && (token.delim == '>' || token.delim == '+' || token.delim == '~'));
            if (combinator) {
                ok = !combinatorOpen;
                ++at;
                selector.push_back(token.kind == Kind::COMMA ? ',' : static_cast<char>(token.delim));
                pendingSpace = compoundOpen = false;
                combinatorOpen = true;
                continue;
            }
            const bool typeLike = token.kind == Kind::IDENT || (token.kind == Kind::DELIM && token.delim == '*');
            if (typeLike && compoundOpen) {
                ok = false;
                break;
            }
            std::string simple;
            if (typeLike) {
                ++at;
                simple = token.kind == Kind::IDENT ? WriteIdent(token.value) : "*";
            } else {
                simple = SimpleSelector();
            }
            if (simple.empty()) {
                ok = false;
                break;
            }
            if (pendingSpace)
                selector += " ";
            selector += simple;
            pendingSpace = combinatorOpen = false;
            compoundOpen = true;
            // A pseudo-element ends its selector.
            if (simple.compare(0, 2, "::") == 0) {
                SkipWhitespace();
                if (tokens[at].kind != Kind::COMMA && tokens[at].kind != Kind::OPEN_CURLY) {
                    ok = false;
                    break;
                }
            }
        }
        if (ok && !combinatorOpen)
            return selector;
        // The selector as far as it goes.
        size_t end = at;
        while (tokens[end].kind != Kind::END && tokens[end].kind != Kind::OPEN_CURLY)
            ++end;
        refused = SelectorFound(Shown(TextOf(start, end)));
        return std::string();
    }

    // An id, class, attribute selector or structural pseudo-class at `at`:
    // its canonical text, or empty.
    std::string SimpleSelector()
    {
        const Token& token = tokens[at];
        if (token.kind == Kind::HASH) {
            ++at;
            return token.id ? "#" + WriteIdent(token.value) : std::string();
        }
        if (token.kind == Kind::DELIM && token.delim == '.') {
            ++at;
            return tokens[at].kind == Kind::IDENT ? "." + WriteIdent(tokens[at++].value) : std::string();
        }
        if (token.kind == Kind::OPEN_SQUARE) {
            ++at;
            return AttributeSelector();
        }
        if (token.kind == Kind::COLON && tokens[at + 1].kind == Kind::COLON) {
            at += 2;
            return PseudoElement();
        }
        if (token.kind == Kind::COLON) {
            ++at;
            return PseudoClass();
        }
        return std::string();
    }

    // After '::': ::before or ::after, which add nothing without content.
    std::string PseudoElement()
    {
        const Token& token = tokens[at];
        if (token.kind != Kind::IDENT || !InWords("before after", Lower(token.value)))
            return std::string();
        ++at;
        return "::" + Lower(token.value);
    }

    // After '[': [name], [name=value], [name~=value], [name|=value].
    std::string AttributeSelector()
    {
        SkipWhitespace();
        if (tokens[at].kind != Kind::IDENT)
            return std::string();
        const std::string name = WriteIdent(tokens[at++].value);
        SkipWhitespace();
        if (tokens[at].kind == Kind::CLOSE_SQUARE) {
            ++at;
            return "[" + name + "]";
        }
        std::string match;
        const Token& first = tokens[at];
        if (first.kind == Kind::DELIM && first.delim == '=') {
            match = "=";
            ++at;
        } else if (first.kind == Kind::DELIM && (first.delim == '~' || first.delim == '|') &&
                   tokens[at + 1].kind == Kind::DELIM && tokens[at + 1].delim == '=') {
            match = std::string(1, static_cast<char>(first.delim)) + "=";
            at += 2;
        } else {
            return std::string();
        }
        SkipWhitespace();
        const Token& value = tokens[at];
        if (value.kind != Kind::IDENT && value.kind != Kind::STRING)
            return std::string();
        ++at;
        SkipWhitespace();
        if (tokens[at].kind != Kind::CLOSE_SQUARE)
            return std::string();
        ++at;
        return "[" + name + match + WriteString(value.value) + "]";
    }

    // After ':': a structural pseudo-class, or :lang().
    std::string PseudoClass()
    {
        const Token& token = tokens[at];
        const std::string name = Lower(token.value);
        if (token.kind == Kind::IDENT) {
            ++at;
            if (InWords("first-child last-child first-of-type last-of-type only-child only-of-type root empty", name))
                return ":" + name;
            // The view follows no link: every link is drawn as one not
            // visited, so a visited link's rules never apply. The engine
            // would draw a link to an address it has loaded (the page's
            // own) in them, while its computed style, which the drawn
            // page's check reads, keeps the colours of a link not visited.
            if (InWords("link any-link", name))
                return ":any-link";
            if (name == "visited")
                return NEVER_MATCHES;
            // CSS 2's pseudo-elements that add content before or after a
            // box, written with one colon: without content, which no
            // declaration may give, they add nothing.
            return InWords("before after", name) ? "::" + name : std::string();
        }
        if (token.kind != Kind::FUNCTION)
            return std::string();
        ++at;
        SkipWhitespace();
        std::string argument;
        // What a visited link's selector is written as (above).
        if (name == "not" && tokens[at].kind == Kind::DELIM && tokens[at].delim == '*') {
            ++at;
            SkipWhitespace();
            if (tokens[at].kind != Kind::CLOSE_PAREN)
                return std::string();
            ++at;
            return NEVER_MATCHES;
        }
        if (name == "lang" && tokens[at].kind == Kind::IDENT) {
            argument = WriteIdent(tokens[at++].value);
        } else if (InWords("nth-child nth-last-child nth-of-type nth-last-of-type", name)) {
            long a = 0, b = 0;
            if (!AnPlusB(a, b))
                return std::string();
            argument = a == 0 ? std::to_string(b)
                              : (a == 1 ? "" : a == -1 ? "-" : std::to_string(a)) + "n" +
                                    (b > 0 ? "+" + std::to_string(b) : b < 0 ? std::to_string(b) : "");
        } else {
            return std::string();
        }
        SkipWhitespace();
        if (tokens[at].kind != Kind::CLOSE_PAREN)
            return std::string();
        ++at;
        return ":" + name + "(" + argument + ")";
    }

    // The An+B of a structural pseudo-class as CSS Syntax reads it from its
    // tokens; false when they are none.
    bool AnPlusB(long& a, long& b)
    {
        constexpr double LARGEST = 1e9;
        const auto integer = [&](const Token& t, bool sign) {
            return t.kind == Kind::NUMBER && t.integer && t.sign == sign && std::fabs(t.number) <= LARGEST;
        };
        // After the n: nothing, a signed integer, or '+' or '-' and a
        // signless integer.
        const auto rest = [&]() {
            size_t k = at;
            while (tokens[k].kind == Kind::WHITESPACE)
                ++k;
            if (integer(tokens[k], true)) {
                b = static_cast<long>(tokens[k].number);
                at = k + 1;
            } else if (tokens[k].kind == Kind::DELIM && (tokens[k].delim == '+' || tokens[k].delim == '-')) {
                const bool minus = tokens[k].delim == '-';
                ++k;
                while (tokens[k].kind == Kind::WHITESPACE)
                    ++k;
                if (!integer(tokens[k], false))
                    return false;
                b = static_cast<long>(minus ? -tokens[k].number : tokens[k].number);
                at = k + 1;
            }
            return true;
        };
        // What follows "n" in a name: nothing, "-" and then a signless
        // integer, or "-" and digits.
        const auto afterN = [&](const std::string& text) {
            if (text.empty())
                return rest();
            if (text == "-") {
                SkipWhitespace();
                if (!integer(tokens[at], false))
                    return false;
                b = -static_cast<long>(tokens[at++].number);
                return true;
            }
            if (text.size() < 2 || text.size() > 10 || text[0] != '-' ||
                !std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return false;
            b = -std::stol(text.substr(1));
            return true;
        };
        const Token& token = tokens[at];
        const std::string word = token.kind == Kind::IDENT || token.kind == Kind::DIMENSION ? Lower(token.value) : "";
        // A '+' written right before the n.
        if (token.kind == Kind::DELIM && token.delim == '+' && tokens[at + 1].kind == Kind::IDENT &&
            tokens[at + 1].from == token.to) {
            const std::string next = Lower(tokens[at + 1].value);
            if (next.empty() || next[0] != 'n')
                return false;
            at += 2;
            a = 1;
            return afterN(next.substr(1));
        }
        ++at;
        if (integer(token, token.sign)) {
            a = 0;
            b = static_cast<long>(token.number);
            return true;
        }
        if (token.kind == Kind::IDENT && (word == "odd" || word == "even")) {
            a = 2;
            b = word == "odd" ? 1 : 0;
            return true;
        }
        if (token.kind == Kind::DIMENSION && token.integer && std::fabs(token.number) <= LARGEST && !word.empty() &&
            word[0] == 'n') {
            a = static_cast<long>(token.number);
            return afterN(word.substr(1));
        }
        if (token.kind == Kind::IDENT && word.compare(0, 2, "-n") == 0) {
            a = -1;
            return afterN(word.substr(2));
        }
        if (token.kind == Kind::IDENT && !word.empty() && word[0] == 'n') {
            a = 1;
            return afterN(word.substr(1));
        }
        return false;
    }

    // Declarations up to the end of their block ('}' when inBlock) or of
    // the text; !important is read only in a sheet.
    std::string Declarations(bool inBlock, bool inSheet)
    {
        std::string out;
        while (refused.empty()) {
            const Token& token = tokens[at];
            if (token.kind == Kind::END || (inBlock && token.kind == Kind::CLOSE_CURLY))
                break;
            if (token.kind == Kind::WHITESPACE || token.kind == Kind::SEMICOLON) {
                ++at;
                continue;
            }
            if (token.kind == Kind::AT_KEYWORD) {
                refused = RuleFound("@" + Shown(token.value));
                break;
            }
            if (token.kind != Kind::IDENT) {
                refused = Unreadable();
                break;
            }
            const std::string declaration = Declaration(inSheet);
            if (refused.empty() && !declaration.empty())
                out += (out.empty() ? "" : ";") + declaration;
        }
        return out;
    }

    std::string Declaration(bool inSheet)
    {
        const Token& nameToken = tokens[at++];
        const std::string name = Lower(nameToken.value);
        SkipWhitespace();
        if (tokens[at].kind != Kind::COLON) {
            refused = Unreadable();
            return std::string();
        }
        ++at;
        if (!InWords(KNOWN_PROPERTIES, name)) {
            refused = PropertyFound(Shown(nameToken.value));
            return std::string();
        }
        const size_t valueStart = at;
        // Refuses the value as written, up to the declaration's end.
        const auto refuseValue = [&] {
            size_t end = at;
            while (tokens[end].kind != Kind::END && tokens[end].kind != Kind::SEMICOLON &&
                   tokens[end].kind != Kind::CLOSE_CURLY)
                ++end;
            refused = ValueFound(Shown(nameToken.value), Shown(TextOf(valueStart, end)));
            return std::string();
        };
        std::vector<Component> values;
        bool important = false;
        for (;;) {
            const Token& token = tokens[at];
            if (token.kind == Kind::END || token.kind == Kind::SEMICOLON || token.kind == Kind::CLOSE_CURLY)
                break;
            ++at;
            switch (token.kind) {
            case Kind::WHITESPACE: break;
            case Kind::IDENT:
            case Kind::HASH:
            case Kind::STRING:
            case Kind::NUMBER:
            case Kind::PERCENTAGE:
            case Kind::DIMENSION:
            case Kind::COMMA: values.push_back({token, {}}); break;
            case Kind::DELIM: {
                if (token.delim == '/') {
                    values.push_back({token, {}});
                    break;
                }
                // "!important", the declaration's last.
                SkipWhitespace();
                important = token.delim == '!' && tokens[at].kind == Kind::IDENT &&
                            Lower(tokens[at].value) == "important";
                if (!important)
                    return refuseValue();
                ++at;
                SkipWhitespace();
                const Kind next = tokens[at].kind;
                if (next != Kind::END && next != Kind::SEMICOLON && next != Kind::CLOSE_CURLY)
                    return refuseValue();
                if (!inSheet) {
                    refused = ValueFound(Shown(nameToken.value), "!important");
                    return std::string();
                }
                break;
            }
            case Kind::FUNCTION: {
                // Only the colour functions are read; their arguments are
                // plain tokens.
                Component function{token, {}};
                bool closed = false;
                while (!closed) {
                    const Token& argument = tokens[at];
                    if (argument.kind == Kind::CLOSE_PAREN) {
                        closed = true;
                    } else if (argument.kind == Kind::NUMBER || argument.kind == Kind::PERCENTAGE ||
                               argument.kind == Kind::COMMA) {
                        function.arguments.push_back(argument);
                    } else if (argument.kind != Kind::WHITESPACE) {
                        break;
                    }
                    ++at;
                }
                if (!closed || !InWords("rgb rgba hsl hsla", Lower(token.value)))
                    return refuseValue();
                values.push_back(std::move(function));
                break;
            }
            default: return refuseValue();
            }
        }
        const std::string value = ReadValue(name, values, familiesLeft);
        if (value.empty())
            return refuseValue();
        if (value == PAGE_BREAK_READ)
            return std::string();  // read, not applied
        return name + ":" + value + (important ? "!important" : "");
    }

    Tokenizer tokenizer;
    std::vector<Token> tokens;
    const MediaView view;
    size_t at = 0;
    std::string canonical;
    std::string refused;
    // Each family name is looked up among the fonts: a sheet names a few.
    size_t familiesLeft = 32;
};

// Whether text, but for white space at its ends, starts with start and
// ends with end.
bool Wrapped(const std::string& text, const std::string& start, const std::string& end, std::string& inside)
{
    const char* const space = " \t\n\r\f";
    const size_t from = text.find_first_not_of(space);
    const size_t to = text.find_last_not_of(space);
    if (from == std::string::npos || to - from + 1 < start.size() + end.size() ||
        text.compare(from, start.size(), start) != 0 || text.compare(to + 1 - end.size(), end.size(), end) != 0)
        return false;
    inside = text.substr(from + start.size(), to + 1 - end.size() - from - start.size());
    return true;
}

}  // namespace

void SetSpacingBoundsForTesting(bool on)
{
    spacingBoundsOn = on;
}

CssRead ReadStyleSheet(const std::string& sheet, const MediaView& view)
{
    // The markup of a CDATA section, which an XML parser takes away, read
    // as CSS: its brackets hold the whole sheet as the prelude of a rule
    // without a block, which the engine drops. What it wraps is read all
    // the same; none of it applies.
    std::string inside;
    if (Wrapped(sheet, "<![CDATA[", "]]>", inside)) {
        CssRead read = Reader(inside, view).Sheet();
        read.canonical.clear();
        return read;
    }
    return Reader(sheet, view).Sheet();
}

CssRead ReadStyleAttribute(const std::string& declarations)
{
    return Reader(declarations, MediaView()).Attribute();
}

MediaView MediaViewOfWindow(int windowWidth)
{
    // The frame's sides (4 pixels each) and the view's border (3 pixels
    // each, SecureViewer::DoLayout).
    constexpr int around = 2 * 4 + 2 * 3;
    return MediaView{std::max(windowWidth, 640) - around};
}

StyleMedia ReadStyleMedia(const std::string& media, const MediaView& view)
{
    return Reader(media, view).Media();
}

}  // namespace secureviewer
