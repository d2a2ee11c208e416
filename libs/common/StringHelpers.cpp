/*
 * Implements the case-folding, trimming, splitting, percent-coding, byte-vector and URL helpers
 * declared in the header, plus a random token source. Helpers that must stop at a NUL byte go
 * through CString first, and case-insensitive ones fold only ASCII letters through LowerAscii.
 * GetHostFromUrl and ParseUrl share SplitUrl, which fills a UrlParts and refuses user info,
 * malformed IPv6 literals, bad host bytes and bad ports; its fields are read only after it returns
 * true. RandomToken draws bytes through FillRandom and drops those that would bias its alphabet.
 */
#include "libs/common/StringHelpers.h"

#include <openssl/rand.h>

#include <cstring>
#include <random>
#include <string_view>

namespace {

// The text up to its first NUL byte.
std::string CString(const std::string& text) {
    // "ab\0cd" gives "ab"; a text without NUL is returned whole.
    const std::size_t nul = text.find('\0');
    return nul == std::string::npos ? text : text.substr(0, nul);
}

// -1 marks a non-hex character; callers test for >= 0 before using the value.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void FillRandom(unsigned char* buffer, int length) {
    if (RAND_bytes(buffer, length) == 1) return;
    // OpenSSL's generator failed: fall back to the kernel's generator.
    std::random_device device;
    // Each call's result is cut to its low eight bits.
    for (int i = 0; i < length; ++i) buffer[i] = static_cast<unsigned char>(device());
}

// The parts of a URL as an HTTP client sees them.
struct UrlParts {
    bool hasScheme = false;
    bool isHttps = false;
    std::string host;  // case kept; IPv6 literals with their brackets
    // Tells an explicit port from the default; port is meaningful only when this is true.
    bool hasPort = false;
    int port = 0;
    std::string rest;  // from the end of the authority on: path, query, fragment
};

bool IsHostByteAllowed(unsigned char c) {
    // Control characters, blanks and the characters that delimit or quote
    // URL parts never belong to a host name.
    if (c <= 0x20 || c == 0x7f) return false;
    // '%' and the square brackets are refused as well, so an unbracketed host holds neither
    // escapes nor a stray IPv6 literal.
    return std::strchr("\\\"<>^`{|}%[]", c) == nullptr;
}

// RFC 3986 scheme: a letter, then letters, digits, "+", "-" or ".".
bool IsScheme(const std::string& text) {
    if (text.empty()) return false;
    const char f = LowerAscii(text[0]);
    if (f < 'a' || f > 'z') return false;
    for (char c : text) {
        const char l = LowerAscii(c);
        if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '+' || l == '-' || l == '.')) return false;
    }
    return true;
}

// Splits the authority of url. False when the URL is refused.
bool SplitUrl(const std::string& url, UrlParts& parts) {
    std::size_t schemeEnd = url.find("://");
    if (schemeEnd != std::string::npos && !IsScheme(url.substr(0, schemeEnd))) {
        // A "://" that does not follow a scheme (for instance inside a query) starts nothing.
        schemeEnd = std::string::npos;
    }
    std::size_t start = 0;
    if (schemeEnd != std::string::npos) {
        parts.hasScheme = true;
        // Any scheme other than https, such as "ftp", leaves isHttps false.
        parts.isHttps = StrCompareNoCase(url.substr(0, schemeEnd), "https") == 0;
        start = schemeEnd + 3;
    }
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    const std::string authority = url.substr(start, end - start);
    parts.rest = url.substr(end);

    // User info could make a reader see one host while the client connects to another.
    if (authority.find('@') != std::string::npos) return false;

    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        // close < 3 refuses "[]" and one-character literals; at least two characters must sit
        // inside, as in "[::]".
        if (close == std::string::npos || close < 3) return false;
        const std::string literal = authority.substr(1, close - 1);
        for (char c : literal) {
            if (HexValue(c) < 0 && c != ':' && c != '.') return false;
        }
        // Hex digits and dots alone, as in "[12.34]", are not taken as an IPv6 literal.
        if (literal.find(':') == std::string::npos) return false;
        parts.host = authority.substr(0, close + 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            // After ']' only ":port" may follow: "[::1]x" is refused, "[::1]:8080" gives host
            // "[::1]" and port 8080.
            if (after[0] != ':') return false;
            parts.hasPort = true;
            portText = after.substr(1);
        }
    } else {
        // Without brackets the host ends at the first ':'; "a:b:c" gives host "a" and port text
        // "b:c", which then fails the digit check.
        const std::size_t colon = authority.find(':');
        parts.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            parts.hasPort = true;
            portText = authority.substr(colon + 1);
        }
        for (char c : parts.host) {
            if (!IsHostByteAllowed(static_cast<unsigned char>(c))) return false;
        }
    }
    if (parts.host.empty()) return false;
    if (parts.hasPort) {
        // At most five digits keep port * 10 + digit below 100000, so int cannot overflow; "0" and
        // "65536" are refused by the range check below.
        if (portText.empty() || portText.size() > 5) return false;
        int port = 0;
        for (char c : portText) {
            if (c < '0' || c > '9') return false;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) return false;
        parts.port = port;
    }
    return true;
}

}  // namespace

int StrCompareNoCase(const std::string& a, const std::string& b, int n) {
    const std::string la = StrToLowerAscii(a);
    const std::string lb = StrToLowerAscii(b);
    if (n <= 0) {
        // strcmp stops at the first NUL in either copy, and its result is folded to -1, 0 or 1.
        const int r = std::strcmp(la.c_str(), lb.c_str());
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    // strncmp's result is returned as is, with any sign and size.
    return std::strncmp(la.c_str(), lb.c_str(), static_cast<std::size_t>(n));
}

int StrFindNoCase(const std::string& text, const std::string& needle) {
    // Lower-casing keeps the length, so a position in the copies is the same position in text.
    const std::size_t pos = StrToLowerAscii(text).find(StrToLowerAscii(needle));
    return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

bool StrStartsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
    }
    return true;
}

bool StrEndsWithNoCase(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    const std::size_t offset = text.size() - suffix.size();
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (LowerAscii(text[offset + i]) != LowerAscii(suffix[i])) return false;
    }
    return true;
}

std::string StrCutToMarkup(std::string text) {
    const std::size_t open = text.find('<');
    // "junk<a>x</a>tail" becomes "<a>x</a>"; without '<' the front is kept, without '>' the end is
    // kept.
    if (open != std::string::npos) text.erase(0, open);
    const std::size_t close = text.rfind('>');
    if (close != std::string::npos) text.erase(close + 1);
    return text;
}

void StrTrim(std::string& text) {
    // Trimming the right first turns an all-blank text into "", so the left pass then erases
    // nothing.
    StrTrimRight(text);
    const std::size_t first = text.find_first_not_of(' ');
    text.erase(0, first == std::string::npos ? text.size() : first);
}

void StrTrimRight(std::string& text) {
    const std::size_t last = text.find_last_not_of(' ');
    // An all-blank text has no non-blank, so npos erases from 0 and empties it.
    text.erase(last == std::string::npos ? 0 : last + 1);
}

std::string StrReplaceAll(std::string text, std::string from, std::string to) {
    if (from.empty()) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out += to;
        // The search resumes after the match in the source, so "aaa" with "aa" replaced by "b"
        // gives "ba".
        pos = hit + from.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

std::string RandomToken() {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz123456789";
    constexpr unsigned kAlphabetSize = sizeof(kAlphabet) - 1;          // 61
    // 256 % 61 is 12, so bytes 244 to 255 are dropped and each of the 61 characters is reached by
    // exactly four of the bytes 0 to 243.
    constexpr unsigned kLimit = 256 - 256 % kAlphabetSize;             // 244: no modulo bias
    std::string token;
    token.reserve(33);
    unsigned char buffer[64];
    while (token.size() < 32) {
        FillRandom(buffer, sizeof(buffer));
        for (unsigned char b : buffer) {
            if (b >= kLimit) continue;
            token += kAlphabet[b % kAlphabetSize];
            // The rest of the buffer is discarded once 32 characters are drawn.
            if (token.size() == 32) break;
        }
    }
    return token;
}

int FindBytes(const std::vector<char>& data, const std::string& needle, int start) {
    if (needle.empty() || data.empty()) return -1;
    const std::size_t from = start < 0 ? 0 : static_cast<std::size_t>(start);
    // A start past the end, or a needle longer than what remains after it, gives -1 without
    // searching.
    if (from >= data.size() || needle.size() > data.size() - from) return -1;
    // A string_view over the vector keeps NUL bytes searchable like any other byte.
    const std::string_view hay(data.data(), data.size());
    const std::size_t pos = hay.find(needle, from);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

std::vector<std::string> StrSplit(std::string text, std::string delimiters, bool /*skipEmpty*/) {
    std::vector<std::string> pieces;
    const std::string source = CString(text);
    std::size_t pos = 0;
    while (pos < source.size()) {
        // Runs of delimiters are passed as one, so "a,,b" split at "," gives "a" and "b", and
        // leading or trailing delimiters add no piece.
        const std::size_t begin = source.find_first_not_of(delimiters, pos);
        if (begin == std::string::npos) break;
        std::size_t end = source.find_first_of(delimiters, begin);
        if (end == std::string::npos) end = source.size();
        pieces.push_back(source.substr(begin, end - begin));
        pos = end;
    }
    return pieces;
}

std::string UrlDecode(const std::string& text) {
    const std::string source = CString(text);
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        // Two more bytes must follow: "%41+b" gives "A b", while a trailing "%4" or a "%zz" is
        // copied as it is.
        if (c == '%' && i + 2 < source.size() && HexValue(source[i + 1]) >= 0 && HexValue(source[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(source[i + 1]) * 16 + HexValue(source[i + 2]));
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string UrlEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    const std::string source = CString(text);
    std::string out;
    out.reserve(source.size() * 3);
    for (char c : source) {
        const unsigned char b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_' || b == '~') {
            out += c;
        } else {
            out += '%';
            // High nibble, then low: ' ' (0x20) becomes "%20", '/' becomes "%2F".
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

std::vector<char> StringToBytes(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

std::vector<char> CopyBytes(std::vector<char> data) { return data; }

bool BytesEqual(const std::vector<char>& a, const std::vector<char>& b) { return a == b; }

std::string BytesToString(const std::vector<char>& data) { return std::string(data.begin(), data.end()); }

void TrimZeroBytes(std::vector<char>& data) {
    while (!data.empty() && data.back() == '\0') data.pop_back();
    std::size_t first = 0;
    while (first < data.size() && data[first] == '\0') ++first;
    // Leading zeros are counted first and erased in one call.
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(first));
}

std::string GetHostFromUrl(std::string url) {
    UrlParts parts;
    if (!SplitUrl(url, parts)) return std::string();
    return parts.host;
}

// Only the prefix is tested, so "httpsx" counts as well.
bool IsHttpsUrl(std::string url) { return url.size() >= 5 && StrStartsWithNoCase(url, "https"); }

bool ParseUrl(std::string url, std::string& host, int& port, std::string& path, bool& isHttps, int defaultHttpPort,
              int defaultHttpsPort) {
    UrlParts parts;
    // A scheme-less URL, which SplitUrl accepts, is refused here.
    if (!SplitUrl(url, parts) || !parts.hasScheme) return false;
    host = parts.host;
    isHttps = parts.isHttps;
    port = parts.hasPort ? parts.port : (parts.isHttps ? defaultHttpsPort : defaultHttpPort);
    // A query or fragment right after the authority belongs to the path "/".
    path = (parts.rest.empty() || parts.rest[0] == '/') ? parts.rest : "/" + parts.rest;
    return true;
}

std::string StrToLowerAscii(const std::string& text)
{
    std::string out(text);
    for (char& c : out) c = LowerAscii(c);
    return out;
}

std::string StripNamespacePrefix(const std::string& qualifiedName)
{
    const size_t colon = qualifiedName.find(':');
    // Only the first colon splits: "xsl:template" gives "template", "a:b:c" gives "b:c".
    return colon == std::string::npos ? qualifiedName : qualifiedName.substr(colon + 1);
}
