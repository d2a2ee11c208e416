// Process-wide caches of compiled regular expressions, both case-insensitive:
// ExtendedRegexCache for POSIX extended expressions (wxRegEx), RegexCache for
// ECMAScript expressions (std::regex). Filled on the GUI thread; no lock.
#pragma once

#include <map>
#include <memory>
#include <regex>
#include <string>

class wxRegEx;

// The fixed patterns of the system. Readers must look them up by these
// constants so that the text is byte for byte the one registered.
// In REGEX_CONTENT_TYPE_HEADER the bracket holds a real CR and LF.
inline constexpr const char* REGEX_CONTENT_TYPE_HEADER = ".*Content-Type: ([^\r\n]*).*";
inline constexpr const char* REGEX_LOCATION_HEADER = ".*Location: ([^ ]*) .*";
inline constexpr const char* REGEX_REFERER_HEADER = ".*referer: ([^ ]*).*";
inline constexpr const char* REGEX_HTTP_STATUS = ".*HTTP/[0-9].[0-9] ([0-9]+).*";
inline constexpr const char* REGEX_HTTP_CONTENT_TYPE = ".*content-type:[ ]*([a-z,A-Z]+/[a-z,A-Z,-]+).*";

// A compiled POSIX extended, case-insensitive expression. It matches byte
// strings: every byte is matched as one character (no locale conversion),
// so a text that is not UTF-8 is matched in full.
class ExtendedRegex {
public:
    explicit ExtendedRegex(const std::string& pattern);
    ~ExtendedRegex();
    ExtendedRegex(const ExtendedRegex&) = delete;
    ExtendedRegex& operator=(const ExtendedRegex&) = delete;

    bool IsValid() const;
    // True when the expression matches somewhere in text.
    bool Matches(const std::string& text) const;
    // Matches text and gives the bytes of group index (0: the whole match);
    // false when there is no match or the group took no part in it.
    bool GetMatch(const std::string& text, size_t index, std::string& group) const;

private:
    std::unique_ptr<wxRegEx> re;
};

class ExtendedRegexCache {
public:
    static ExtendedRegexCache* getHandle();
    // Deletes the singleton with all its compiled expressions (exit handler).
    static void Release();

    // Compiles the pattern and stores it; false, with nothing stored, when it does not compile.
    bool Compile(const std::string& pattern);
    // The stored expression (compiled on a miss), owned by the cache; null when
    // the pattern does not compile.
    ExtendedRegex* Get(const std::string& pattern);
    // True when the pattern matches somewhere in text; false when it does not compile.
    bool Matches(const std::string& pattern, const std::string& text);

    size_t Size() const { return expressions.size(); }

private:
    std::map<std::string, std::unique_ptr<ExtendedRegex>> expressions;
};

// ExtendedRegexCache::Matches on the singleton.
bool RegexMatches(const std::string& pattern, const std::string& text);

// One pattern made ready once for many texts, matching exactly as
// RegexMatches(pattern, text) does. A pattern that is only a word (ASCII
// letters, digits, "-" and "\." for a dot), optionally between ".*" and ".*",
// is searched as plain text ignoring ASCII case (where the C library's case
// mapping of its letters is the ASCII one), and ".*" alone matches every
// text; every other pattern is compiled once, here.
class PatternMatcher {
public:
    PatternMatcher() = default;
    explicit PatternMatcher(const std::string& pattern);

    // True when this matcher was made for exactly this pattern text.
    bool IsFor(const std::string& text) const { return made && pattern == text; }
    bool Matches(const std::string& text) const;

private:
    enum class Kind { invalid, any, word, expression };
    std::string pattern;
    bool made = false;
    Kind kind = Kind::invalid;
    std::string word;  // lower case
    std::shared_ptr<const ExtendedRegex> expression;
};

class RegexCache {
public:
    static RegexCache* getHandle();

    // Compiles (ECMAScript, icase) and stores; false when the library raises an error.
    bool Compile(const std::string& pattern);
    // Copies the stored expression (sharing its compiled program) into
    // expression, compiling on a miss; false when the pattern does not compile.
    bool Get(const std::string& pattern, std::regex& expression);

    size_t Size() const { return expressions.size(); }

private:
    std::map<std::string, std::regex> expressions;
};

// Header readers without a regular expression, giving what group 1 of the
// fixed pattern gives (true and the value) and false where it does not match.
// REGEX_REFERER_HEADER is matched against the head with every CR LF and LF
// read as one blank: the value follows the last "referer:" (any case) that a
// blank, LF or CR LF follows, and ends before the next blank, LF or CR LF.
bool ScanRefererHeader(const std::string& head, std::string& value);
// REGEX_CONTENT_TYPE_HEADER against the head as it is: the value follows the
// last "content-type: " (any case) and ends before the next CR or LF.
bool ScanContentTypeHeader(const std::string& head, std::string& value);

// Compile the fixed patterns (called once at start-up); always true.
bool RegisterRequestPatterns();
bool RegisterHttpPatterns();
