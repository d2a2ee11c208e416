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
        if (At(at) == '+' || At(at) == '-')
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

struct Rgb {
    double r = 0, g = 0, b = 0;
};

double Channel(double value)
{
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(const Rgb& colour)
{
    return 0.2126 * Channel(colour.r) + 0.7152 * Channel(colour.g) + 0.0722 * Channel(colour.b);
}

// Text colours reach at most this relative luminance and backgrounds at
// least the other: the darkest background against the lightest text keeps
// (0.70 + 0.05) / (0.10 + 0.05) = 5:1, above 4.5:1, and so does every
// colour against the page's own white and black.
constexpr double DARKEST_TEXT_LUMINANCE = 0.10;
constexpr double LIGHTEST_BACKGROUND_LUMINANCE = 0.70;

struct NamedColour {
    const char* name;
    unsigned rgb;
};
const NamedColour NAMED_COLOURS[] = {
    {"black", 0x000000},       {"white", 0xffffff},       {"gray", 0x808080},          {"grey", 0x808080},
    {"silver", 0xc0c0c0},      {"red", 0xff0000},         {"maroon", 0x800000},        {"yellow", 0xffff00},
    {"olive", 0x808000},       {"lime", 0x00ff00},        {"green", 0x008000},         {"aqua", 0x00ffff},
    {"teal", 0x008080},        {"blue", 0x0000ff},        {"navy", 0x000080},          {"fuchsia", 0xff00ff},
    {"purple", 0x800080},      {"orange", 0xffa500},      {"darkblue", 0x00008b},      {"darkred", 0x8b0000},
    {"darkgreen", 0x006400},   {"darkslategray", 0x2f4f4f}, {"darkslategrey", 0x2f4f4f}, {"dimgray", 0x696969},
    {"dimgrey", 0x696969},     {"midnightblue", 0x191970}, {"indigo", 0x4b0082},       {"brown", 0xa52a2a},
    {"darkgray", 0xa9a9a9},    {"darkgrey", 0xa9a9a9},    {"lightgray", 0xd3d3d3},     {"lightgrey", 0xd3d3d3},
    {"gainsboro", 0xdcdcdc},   {"whitesmoke", 0xf5f5f5},  {"snow", 0xfffafa},          {"ivory", 0xfffff0},
    {"beige", 0xf5f5dc},       {"linen", 0xfaf0e6},       {"lightyellow", 0xffffe0},   {"lightblue", 0xadd8e6},
    {"lightcyan", 0xe0ffff},   {"aliceblue", 0xf0f8ff},   {"azure", 0xf0ffff},         {"honeydew", 0xf0fff0},
    {"mintcream", 0xf5fffa},   {"lavender", 0xe6e6fa},    {"lemonchiffon", 0xfffacd},  {"cornsilk", 0xfff8dc},
    {"seashell", 0xfff5ee},    {"oldlace", 0xfdf5e6},     {"floralwhite", 0xfffaf0},   {"ghostwhite", 0xf8f8ff},
    {"mistyrose", 0xffe4e1},   {"lavenderblush", 0xfff0f5}, {"papayawhip", 0xffefd5},  {"antiquewhite", 0xfaebd7},
};

// A colour value: the canonical text of one component, or empty when it is
// no opaque colour read here.
std::string ReadColour(const Component& value, Rgb& colour)
{
    const Token& token = value.token;
    if (token.kind == Kind::IDENT) {
        const std::string name = Lower(token.value);
        for (const NamedColour& known : NAMED_COLOURS)
            if (name == known.name) {
                colour = {static_cast<double>(known.rgb >> 16), static_cast<double>((known.rgb >> 8) & 0xFF),
                          static_cast<double>(known.rgb & 0xFF)};
                return name;
            }
        return std::string();
    }
    if (token.kind == Kind::HASH) {
        const std::string hex = Lower(token.value);
        if ((hex.size() != 3 && hex.size() != 6) ||
            !std::all_of(hex.begin(), hex.end(), [](char c) { return IsHex(static_cast<char32_t>(c)); }))
            return std::string();
        const std::string full = hex.size() == 3 ? std::string{hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]} : hex;
        const unsigned rgb = static_cast<unsigned>(std::stoul(full, nullptr, 16));
        colour = {static_cast<double>(rgb >> 16), static_cast<double>((rgb >> 8) & 0xFF),
                  static_cast<double>(rgb & 0xFF)};
        return "#" + full;
    }
    if (token.kind == Kind::FUNCTION && Lower(token.value) == "rgb") {
        // rgb(r, g, b): three integers of 0 to 255 or three percentages.
        const std::vector<Token>& a = value.arguments;
        if (a.size() != 5 || a[1].kind != Kind::COMMA || a[3].kind != Kind::COMMA)
            return std::string();
        const Kind kind = a[0].kind;
        double channels[3];
        for (int k = 0; k < 3; ++k) {
            const Token& channel = a[static_cast<size_t>(2 * k)];
            if (channel.kind != kind || !channel.integer || channel.number < 0 ||
                (kind == Kind::NUMBER ? channel.number > 255 : kind == Kind::PERCENTAGE ? channel.number > 100 : true))
                return std::string();
            channels[k] = kind == Kind::NUMBER ? channel.number : channel.number * 255.0 / 100.0;
        }
        colour = {channels[0], channels[1], channels[2]};
        const std::string unit = kind == Kind::PERCENTAGE ? "%" : "";
        return "rgb(" + WriteNumber(a[0].number) + unit + ", " + WriteNumber(a[2].number) + unit + ", " +
               WriteNumber(a[4].number) + unit + ")";
    }
    return std::string();
}

bool IsIdent(const Component& value, const char* words)
{
    if (value.token.kind != Kind::IDENT)
        return false;
    const std::string list = std::string(" ") + words + " ";
    return list.find(" " + Lower(value.token.value) + " ") != std::string::npos;
}

// A length of lowest to highest px (a unitless 0 as well, or auto where
// allowed): its canonical text, or empty.
std::string ReadPx(const Component& value, double lowest, double highest, bool orAuto = false)
{
    const Token& token = value.token;
    if (orAuto && IsIdent(value, "auto"))
        return "auto";
    if (token.kind == Kind::NUMBER && token.number == 0 && lowest <= 0)
        return "0";
    if (token.kind == Kind::DIMENSION && Lower(token.value) == "px" && token.number >= lowest &&
        token.number <= highest)
        return WriteNumber(token.number) + "px";
    return std::string();
}

std::string ReadEm(const Component& value, double lowest, double highest)
{
    const Token& token = value.token;
    if (token.kind == Kind::NUMBER && token.number == 0 && lowest <= 0)
        return "0";
    if (token.kind == Kind::DIMENSION && Lower(token.value) == "em" && token.number >= lowest &&
        token.number <= highest)
        return WriteNumber(token.number) + "em";
    return std::string();
}

const char* const BORDER_STYLES = "none solid dotted dashed double groove ridge inset outset";
const char* const GENERIC_FAMILIES = "serif sans-serif monospace cursive fantasy system-ui";
const char* const WIDE_KEYWORDS = "inherit initial unset revert revert-layer default";

std::string ReadBorderWidth(const Component& value)
{
    if (IsIdent(value, "thin medium"))
        return Lower(value.token.value);
    return ReadPx(value, 0, 3);
}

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
    bool writes = true;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    writes = false;
    if (match != nullptr) {
        FcLangSet* languages = nullptr;
        FcChar8* found = nullptr;
        writes = FcPatternGetString(match, FC_FAMILY, 0, &found) == FcResultMatch &&
                 std::any_of(std::begin(TEXT_FONTS), std::end(TEXT_FONTS),
                             [found](const char* text) { return std::strcmp(text, reinterpret_cast<char*>(found)) == 0; }) &&
                 FcPatternGetLangSet(match, FC_LANG, 0, &languages) == FcResultMatch &&
                 FcLangSetHasLang(languages, reinterpret_cast<const FcChar8*>("de")) != FcLangDifferentLang;
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    if (known.size() < 1024)
        known.emplace(family, writes);
    return writes;
}

// The properties the reader knows (names separated by spaces).
const char* const KNOWN_PROPERTIES =
    "font-weight font-style font-variant font-family font-size text-align text-decoration text-indent "
    "line-height letter-spacing word-spacing color background-color background margin margin-top margin-right "
    "margin-bottom margin-left padding padding-top padding-right padding-bottom padding-left border border-top "
    "border-right border-bottom border-left border-width border-style border-color border-top-width "
    "border-top-style border-top-color border-right-width border-right-style border-right-color "
    "border-bottom-width border-bottom-style border-bottom-color border-left-width border-left-style "
    "border-left-color border-collapse border-spacing vertical-align list-style-type";

bool KnownProperty(const std::string& name)
{
    return (std::string(" ") + KNOWN_PROPERTIES + " ").find(" " + name + " ") != std::string::npos;
}

// The values of a declaration, split at top-level commas.
std::vector<std::vector<Component>> SplitAtCommas(const std::vector<Component>& values)
{
    std::vector<std::vector<Component>> parts(1);
    for (const Component& value : values) {
        if (value.token.kind == Kind::COMMA)
            parts.emplace_back();
        else
            parts.back().push_back(value);
    }
    return parts;
}

// The canonical text of a declaration's values for property (lower case),
// or empty when they are not allowed; refused names the property alone
// when it is not one the reader knows.
std::string ReadValue(const std::string& property, const std::vector<Component>& values, bool& knownProperty,
                      size_t& familiesLeft)
{
    knownProperty = true;
    const size_t n = values.size();
    if (n == 0)
        return std::string();
    for (const Component& value : values)
        if (IsIdent(value, WIDE_KEYWORDS))
            return std::string();
    const bool commas = std::any_of(values.begin(), values.end(),
                                    [](const Component& v) { return v.token.kind == Kind::COMMA; });
    if (commas && property != "font-family")
        return std::string();
    const auto single = [&](const char* words) {
        return n == 1 && IsIdent(values[0], words) ? Lower(values[0].token.value) : std::string();
    };
    // One to four values, each read by read.
    const auto sides = [&](const std::function<std::string(const Component&)>& read) {
        if (n > 4)
            return std::string();
        std::string out;
        for (const Component& value : values) {
            const std::string one = read(value);
            if (one.empty())
                return std::string();
            out += (out.empty() ? "" : " ") + one;
        }
        return out;
    };
    const auto colour = [](const Component& value) {
        Rgb ignored;
        return ReadColour(value, ignored);
    };
    if (property == "font-weight") {
        if (n == 1 && values[0].token.kind == Kind::NUMBER && values[0].token.integer &&
            values[0].token.number >= 100 && values[0].token.number <= 900 &&
            std::fmod(values[0].token.number, 100) == 0)
            return WriteNumber(values[0].token.number);
        return single("normal bold bolder lighter");
    }
    if (property == "font-style")
        return single("normal italic oblique");
    if (property == "font-variant")
        return single("normal small-caps");
    if (property == "font-size") {
        if (n != 1)
            return std::string();
        const std::string keyword = single("small medium large x-large xx-large xxx-large");
        return keyword.empty() ? ReadPx(values[0], MIN_FONT_PX, MAX_FONT_PX) : keyword;
    }
    if (property == "font-family") {
        std::string out;
        for (const std::vector<Component>& family : SplitAtCommas(values)) {
            std::string written;
            std::string name;
            if (family.size() == 1 && family[0].token.kind == Kind::STRING) {
                written = WriteString(family[0].token.value);
                name = Utf8(family[0].token.value);
            } else if (family.size() == 1 && IsIdent(family[0], GENERIC_FAMILIES)) {
                written = Lower(family[0].token.value);
            } else {
                for (const Component& word : family) {
                    if (word.token.kind != Kind::IDENT)
                        return std::string();
                    written += (written.empty() ? "" : " ") + WriteIdent(word.token.value);
                    name += (name.empty() ? "" : " ") + Utf8(word.token.value);
                }
                if (family.empty())
                    return std::string();
            }
            if (!name.empty() && (name.size() > 64 || familiesLeft == 0 || !FamilyWritesText(name)))
                return std::string();
            if (!name.empty())
                --familiesLeft;
            out += (out.empty() ? "" : ", ") + written;
        }
        return out;
    }
    if (property == "text-align")
        return single("left right center justify");
    if (property == "text-decoration") {
        if (n == 1 && IsIdent(values[0], "none"))
            return "none";
        std::string out;
        for (const Component& value : values) {
            if (!IsIdent(value, "underline line-through overline") ||
                (" " + out + " ").find(" " + Lower(value.token.value) + " ") != std::string::npos)
                return std::string();
            out += (out.empty() ? "" : " ") + Lower(value.token.value);
        }
        return out;
    }
    if (property == "text-indent")
        return n == 1 ? ReadPx(values[0], 0, 48) : std::string();
    if (property == "line-height") {
        if (n != 1)
            return std::string();
        const Token& token = values[0].token;
        if (IsIdent(values[0], "normal"))
            return "normal";
        if (token.kind == Kind::NUMBER && token.number >= 1 && token.number <= 3)
            return WriteNumber(token.number);
        if (token.kind == Kind::PERCENTAGE && token.number >= 100 && token.number <= 300)
            return WriteNumber(token.number) + "%";
        return ReadEm(values[0], 1, 3);
    }
    if (property == "letter-spacing" || property == "word-spacing") {
        if (n != 1)
            return std::string();
        return IsIdent(values[0], "normal") ? "normal" : ReadEm(values[0], 0, 0.3);
    }
    if (property == "color" || property == "background-color" || property == "background") {
        Rgb rgb;
        const std::string written = n == 1 ? ReadColour(values[0], rgb) : std::string();
        if (written.empty())
            return std::string();
        const double luminance = Luminance(rgb);
        const bool fits = property == "color" ? luminance <= DARKEST_TEXT_LUMINANCE
                                              : luminance >= LIGHTEST_BACKGROUND_LUMINANCE;
        return fits ? written : std::string();
    }
    if (property == "margin")
        return sides([](const Component& v) { return ReadPx(v, 0, 48, true); });
    if (property == "margin-top" || property == "margin-right" || property == "margin-bottom" ||
        property == "margin-left")
        return n == 1 ? ReadPx(values[0], 0, 48, true) : std::string();
    if (property == "padding")
        return sides([](const Component& v) { return ReadPx(v, 0, 48); });
    if (property == "padding-top" || property == "padding-right" || property == "padding-bottom" ||
        property == "padding-left")
        return n == 1 ? ReadPx(values[0], 0, 48) : std::string();
    if (property == "border" || property == "border-top" || property == "border-right" ||
        property == "border-bottom" || property == "border-left") {
        // A width, a style and a colour, each at most once, in any order.
        if (n > 3)
            return std::string();
        bool width = false, style = false, hue = false;
        std::string out;
        for (const Component& value : values) {
            std::string one;
            if (!width && !(one = ReadBorderWidth(value)).empty())
                width = true;
            else if (!style && IsIdent(value, BORDER_STYLES) && !(one = Lower(value.token.value)).empty())
                style = true;
            else if (!hue && !(one = colour(value)).empty())
                hue = true;
            else
                return std::string();
            out += (out.empty() ? "" : " ") + one;
        }
        return out;
    }
    if (property == "border-width")
        return sides(ReadBorderWidth);
    if (property == "border-style")
        return sides([](const Component& v) { return IsIdent(v, BORDER_STYLES) ? Lower(v.token.value) : ""; });
    if (property == "border-color")
        return sides(colour);
    for (const char* side : {"top", "right", "bottom", "left"}) {
        const std::string prefix = std::string("border-") + side + "-";
        if (property == prefix + "width")
            return n == 1 ? ReadBorderWidth(values[0]) : std::string();
        if (property == prefix + "style")
            return single(BORDER_STYLES);
        if (property == prefix + "color")
            return n == 1 ? colour(values[0]) : std::string();
    }
    if (property == "border-collapse")
        return single("collapse separate");
    if (property == "border-spacing") {
        if (n > 2)
            return std::string();
        return sides([](const Component& v) { return ReadPx(v, 0, 10); });
    }
    if (property == "vertical-align")
        return single("top middle bottom baseline");
    if (property == "list-style-type")
        return single("disc circle square decimal lower-alpha upper-alpha lower-latin upper-latin lower-roman "
                      "upper-roman none");
    knownProperty = false;
    return std::string();
}

// ---------------------------------------------------------------------------
// Rules and declarations (CSS Syntax: a list of rules, qualified rules, a
// list of declarations). What the engine would drop by its error recovery
// refuses the sheet here: the view gets only what was read.

class Reader {
public:
    explicit Reader(const std::string& text) : tokenizer(Preprocess(text)), tokens(tokenizer.All()) {}

    CssRead Sheet()
    {
        while (refused.empty()) {
            const Token& token = tokens[at];
            if (token.kind == Kind::END)
                break;
            if (token.kind == Kind::WHITESPACE || token.kind == Kind::CDO || token.kind == Kind::CDC) {
                ++at;
            } else if (token.kind == Kind::AT_KEYWORD) {
                refused = RuleFound("@" + Shown(token.value));
            } else {
                QualifiedRule();
            }
        }
        return Result();
    }

    CssRead Attribute()
    {
        const std::string declarations = Declarations(false);
        if (refused.empty() && tokens[at].kind != Kind::END)
            refused = Unreadable();
        canonical = declarations;
        return Result();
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

    void QualifiedRule()
    {
        const size_t start = at;
        std::string selector;
        // Compounds of an optional type and then classes and ids, joined by
        // white space or '>', grouped by commas.
        bool compoundOpen = false;   // simple selectors since the last combinator
        bool pendingSpace = false;   // white space after a compound
        bool combinatorOpen = true;  // a combinator or comma wants a compound next
        bool ok = true;
        while (ok) {
            const Token& token = tokens[at];
            if (token.kind == Kind::OPEN_CURLY || token.kind == Kind::END)
                break;
            ++at;
            switch (token.kind) {
            case Kind::WHITESPACE:
                if (compoundOpen)
                    pendingSpace = true;
                compoundOpen = false;
                break;
            case Kind::IDENT:
                if (compoundOpen) {
                    ok = false;
                    break;
                }
                if (pendingSpace)
                    selector += " ";
                pendingSpace = false;
                selector += WriteIdent(token.value);
                compoundOpen = true;
                combinatorOpen = false;
                break;
            case Kind::HASH:
            case Kind::DELIM:
                if (token.kind == Kind::HASH && token.id) {
                    if (!compoundOpen && pendingSpace)
                        selector += " ";
                    selector += "#" + WriteIdent(token.value);
                } else if (token.kind == Kind::DELIM && token.delim == '.' && tokens[at].kind == Kind::IDENT) {
                    if (!compoundOpen && pendingSpace)
                        selector += " ";
                    selector += "." + WriteIdent(tokens[at++].value);
                } else if (token.kind == Kind::DELIM && token.delim == '>' && !combinatorOpen) {
                    selector += ">";
                    pendingSpace = false;
                    compoundOpen = false;
                    combinatorOpen = true;
                    break;
                } else {
                    ok = false;
                    break;
                }
                pendingSpace = false;
                compoundOpen = true;
                combinatorOpen = false;
                break;
            case Kind::COMMA:
                if (combinatorOpen) {
                    ok = false;
                    break;
                }
                selector += ",";
                pendingSpace = false;
                compoundOpen = false;
                combinatorOpen = true;
                break;
            default: ok = false; break;
            }
        }
        if (!ok || combinatorOpen) {
            // The selector as far as it goes.
            size_t end = at;
            while (tokens[end].kind != Kind::END && tokens[end].kind != Kind::OPEN_CURLY)
                ++end;
            refused = SelectorFound(Shown(TextOf(start, end)));
            return;
        }
        if (tokens[at].kind != Kind::OPEN_CURLY) {
            refused = Unreadable();
            return;
        }
        ++at;
        const std::string declarations = Declarations(true);
        if (!refused.empty())
            return;
        if (tokens[at].kind != Kind::CLOSE_CURLY) {
            refused = Unreadable();
            return;
        }
        ++at;
        canonical += selector + "{" + declarations + "}";
    }

    // Declarations up to the end of their block ('}' when inBlock) or of
    // the text.
    std::string Declarations(bool inBlock)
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
            const std::string declaration = Declaration();
            if (refused.empty())
                out += (out.empty() ? "" : ";") + declaration;
        }
        return out;
    }

    std::string Declaration()
    {
        const Token& nameToken = tokens[at++];
        const std::string name = Lower(nameToken.value);
        while (tokens[at].kind == Kind::WHITESPACE)
            ++at;
        if (tokens[at].kind != Kind::COLON) {
            refused = Unreadable();
            return std::string();
        }
        ++at;
        if (!KnownProperty(name)) {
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
            case Kind::DELIM:
                if (token.delim == '!') {
                    size_t k = at;
                    while (tokens[k].kind == Kind::WHITESPACE)
                        ++k;
                    if (tokens[k].kind == Kind::IDENT && Lower(tokens[k].value) == "important") {
                        refused = ValueFound(Shown(nameToken.value), "!important");
                        return std::string();
                    }
                }
                return refuseValue();
            case Kind::FUNCTION: {
                // Only rgb() is read; its arguments are plain tokens.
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
                if (!closed || Lower(token.value) != "rgb")
                    return refuseValue();
                values.push_back(std::move(function));
                break;
            }
            default: return refuseValue();
            }
        }
        bool knownProperty = true;
        const std::string value = ReadValue(name, values, knownProperty, familiesLeft);
        if (!knownProperty) {
            refused = PropertyFound(Shown(nameToken.value));
            return std::string();
        }
        if (value.empty())
            return refuseValue();
        return name + ":" + value;
    }

    Tokenizer tokenizer;
    std::vector<Token> tokens;
    size_t at = 0;
    std::string canonical;
    std::string refused;
    // Each family name is looked up among the fonts: a sheet names a few.
    size_t familiesLeft = 32;
};

}  // namespace

CssRead ReadStyleSheet(const std::string& sheet)
{
    return Reader(sheet).Sheet();
}

CssRead ReadStyleAttribute(const std::string& declarations)
{
    return Reader(declarations).Attribute();
}

}  // namespace secureviewer
