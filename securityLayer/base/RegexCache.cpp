// GCC 12 reports false "may be used uninitialized" warnings inside the
// standard library's regex compiler when building with sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "securityLayer/base/RegexCache.h"

#include <wx/log.h>
#include <wx/regex.h>
#include <wx/strconv.h>

#include <cwctype>

namespace {

// Each byte becomes the character of the same value (ISO 8859-1), so every
// byte string converts in full and match positions are byte offsets.
wxString BytesToWx(const std::string& bytes) { return wxString(bytes.data(), wxConvISO8859_1, bytes.size()); }

ExtendedRegexCache* g_extendedCache = nullptr;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether text holds the lower-case ASCII word at position at, in any case.
bool WordAt(const std::string& text, size_t at, const char* word, size_t length) {
    if (at > text.size() || text.size() - at < length) return false;
    for (size_t i = 0; i < length; ++i)
        if (LowerAscii(text[at + i]) != word[i]) return false;
    return true;
}

// The bytes a blank of the one-line head stands for at position at: 1 for a
// blank or LF, 2 for CR LF, 0 for anything else.
size_t LineBlankAt(const std::string& text, size_t at) {
    if (at >= text.size()) return 0;
    if (text[at] == ' ' || text[at] == '\n') return 1;
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') return 2;
    return 0;
}

}  // namespace

ExtendedRegex::ExtendedRegex(const std::string& pattern) : re(new wxRegEx) {
    // The toolkit reports a bad pattern through its log, which would show a
    // message box; the caller learns it from IsValid instead.
    wxLogNull quiet;
    if (!re->Compile(BytesToWx(pattern), wxRE_EXTENDED | wxRE_ICASE)) re.reset();
}

ExtendedRegex::~ExtendedRegex() = default;

bool ExtendedRegex::IsValid() const { return re != nullptr && re->IsValid(); }

bool ExtendedRegex::Matches(const std::string& text) const {
    if (!IsValid()) return false;
    wxLogNull quiet;
    return re->Matches(BytesToWx(text));
}

bool ExtendedRegex::GetMatch(const std::string& text, size_t index, std::string& group) const {
    if (!IsValid()) return false;
    wxLogNull quiet;
    if (!re->Matches(BytesToWx(text))) return false;
    if (index >= re->GetMatchCount()) return false;
    size_t start = 0;
    size_t length = 0;
    if (!re->GetMatch(&start, &length, index)) return false;
    if (start > text.size() || length > text.size() - start) return false;
    group = text.substr(start, length);
    return true;
}

ExtendedRegexCache* ExtendedRegexCache::getHandle() {
    if (g_extendedCache == nullptr) g_extendedCache = new ExtendedRegexCache;
    return g_extendedCache;
}

void ExtendedRegexCache::Release() {
    delete g_extendedCache;
    g_extendedCache = nullptr;
}

bool ExtendedRegexCache::Compile(const std::string& pattern) {
    auto expression = std::make_unique<ExtendedRegex>(pattern);
    if (!expression->IsValid()) return false;
    expressions[pattern] = std::move(expression);
    return true;
}

ExtendedRegex* ExtendedRegexCache::Get(const std::string& pattern) {
    auto it = expressions.find(pattern);
    if (it == expressions.end()) {
        if (!Compile(pattern)) return nullptr;
        it = expressions.find(pattern);
    }
    return it->second.get();
}

bool ExtendedRegexCache::Matches(const std::string& pattern, const std::string& text) {
    const ExtendedRegex* expression = Get(pattern);
    return expression != nullptr && expression->Matches(text);
}

bool RegexMatches(const std::string& pattern, const std::string& text) {
    return ExtendedRegexCache::getHandle()->Matches(pattern, text);
}

namespace {

// Whether the C library's case mapping, which the expression engine follows
// when it ignores case, pairs this letter with its ASCII partner only (some
// locales map i and I elsewhere).
bool AsciiCaseOnly(char letter) {
    const wint_t lower = static_cast<unsigned char>(LowerAscii(letter));
    const wint_t upper = lower - 'a' + 'A';
    return std::towupper(lower) == upper && std::towlower(upper) == lower && std::towlower(lower) == lower &&
           std::towupper(upper) == upper;
}

// The word of a pattern of the plain form PatternMatcher describes, in lower
// case; false for any other pattern.
bool PlainWordOf(const std::string& pattern, std::string& word) {
    size_t begin = 0;
    size_t end = pattern.size();
    if (pattern.compare(0, 2, ".*") == 0) begin = 2;
    if (end >= begin + 2 && pattern.compare(end - 2, 2, ".*") == 0) end -= 2;
    word.clear();
    for (size_t i = begin; i < end; ++i) {
        const char c = pattern[i];
        if ((c >= '0' && c <= '9') || c == '-') {
            word += c;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            if (!AsciiCaseOnly(c)) return false;
            word += LowerAscii(c);
        } else if (c == '\\' && i + 1 < end && pattern[i + 1] == '.') {
            word += '.';
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

PatternMatcher::PatternMatcher(const std::string& text) : pattern(text), made(true) {
    if (pattern == ".*") {
        kind = Kind::any;
    } else if (!pattern.empty() && PlainWordOf(pattern, word) && !word.empty()) {
        kind = Kind::word;
    } else {
        auto compiled = std::make_shared<const ExtendedRegex>(pattern);
        if (compiled->IsValid()) {
            expression = std::move(compiled);
            kind = Kind::expression;
        }
    }
}

bool PatternMatcher::Matches(const std::string& text) const {
    switch (kind) {
    case Kind::any:
        return true;
    case Kind::word:
        if (text.size() < word.size()) return false;
        for (size_t at = 0; at + word.size() <= text.size(); ++at)
            if (LowerAscii(text[at]) == word[0] && WordAt(text, at, word.c_str(), word.size())) return true;
        return false;
    case Kind::expression:
        return expression->Matches(text);
    case Kind::invalid:
    default:
        return false;
    }
}

RegexCache* RegexCache::getHandle() {
    // Lives until the process ends.
    static RegexCache* cache = new RegexCache;
    return cache;
}

bool RegexCache::Compile(const std::string& pattern) {
    try {
        std::regex expression(pattern, std::regex::ECMAScript | std::regex::icase);
        expressions[pattern] = std::move(expression);
        return true;
    } catch (const std::regex_error&) {
        return false;
    }
}

bool RegexCache::Get(const std::string& pattern, std::regex& expression) {
    auto it = expressions.find(pattern);
    if (it == expressions.end()) {
        if (!Compile(pattern)) return false;
        it = expressions.find(pattern);
    }
    expression = it->second;
    return true;
}

bool ScanRefererHeader(const std::string& head, std::string& value) {
    static constexpr char kWord[] = "referer:";
    constexpr size_t kLength = sizeof kWord - 1;
    if (head.size() < kLength) return false;
    // The greedy lead of the pattern takes the last place that fits.
    for (size_t at = head.size() - kLength + 1; at-- > 0;) {
        if (LowerAscii(head[at]) != 'r' || !WordAt(head, at, kWord, kLength)) continue;
        const size_t blank = LineBlankAt(head, at + kLength);
        if (blank == 0) continue;
        const size_t start = at + kLength + blank;
        size_t end = start;
        while (end < head.size() && LineBlankAt(head, end) == 0) ++end;
        value.assign(head, start, end - start);
        return true;
    }
    return false;
}

bool ScanContentTypeHeader(const std::string& head, std::string& value) {
    static constexpr char kWord[] = "content-type: ";
    constexpr size_t kLength = sizeof kWord - 1;
    if (head.size() < kLength) return false;
    for (size_t at = head.size() - kLength + 1; at-- > 0;) {
        if (LowerAscii(head[at]) != 'c' || !WordAt(head, at, kWord, kLength)) continue;
        const size_t start = at + kLength;
        const size_t end = head.find_first_of("\r\n", start);
        value.assign(head, start, (end == std::string::npos ? head.size() : end) - start);
        return true;
    }
    return false;
}

bool RegisterRequestPatterns() {
    ExtendedRegexCache* cache = ExtendedRegexCache::getHandle();
    cache->Compile(REGEX_CONTENT_TYPE_HEADER);
    cache->Compile(REGEX_LOCATION_HEADER);
    cache->Compile(REGEX_REFERER_HEADER);
    return true;
}

bool RegisterHttpPatterns() {
    RegexCache* cache = RegexCache::getHandle();
    cache->Compile(REGEX_HTTP_STATUS);
    cache->Compile(REGEX_HTTP_CONTENT_TYPE);
    return true;
}
