// GCC 12 reports false "may be used uninitialized" warnings inside the
// standard library's regex compiler when building with sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "securityLayer/base/RegexCache.h"

#include <wx/log.h>
#include <wx/regex.h>
#include <wx/strconv.h>

namespace {

// Each byte becomes the character of the same value (ISO 8859-1), so every
// byte string converts in full and match positions are byte offsets.
wxString BytesToWx(const std::string& bytes) { return wxString(bytes.data(), wxConvISO8859_1, bytes.size()); }

ExtendedRegexCache* g_extendedCache = nullptr;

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
