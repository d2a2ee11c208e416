#include "libs/common/HttpHelpers.h"

#include <climits>

#include "libs/common/Constants.h"
#include "libs/common/StringHelpers.h"

// Both readers give what a case-insensitive whole-text match of
// REGEX_HTTP_STATUS and REGEX_HTTP_CONTENT_TYPE (RegexCache.h) gives: the
// leading ".*" takes as much as it can, so the last place where the rest of
// the pattern matches wins, and "." matches neither CR nor LF, so a text that
// holds one never matches. They scan the text instead of running the regex
// engine, whose backtracking recurses once per character and would overflow
// the stack on a long header text from an outside server.

namespace {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline bool IsLetterOrComma(char c) {
    const char l = LowerAscii(c);
    return (l >= 'a' && l <= 'z') || c == ',';
}

bool HoldsLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

}  // namespace

int GetHttpStatusCode(std::string headers) {
    if (HoldsLineBreak(headers)) return -1;
    const std::string lower = StrToLowerAscii(headers);
    // "HTTP/" digit, any character, digit, blank, then one or more digits.
    std::size_t p = lower.rfind("http/");
    while (p != std::string::npos) {
        if (p + 9 < headers.size() && IsDigit(headers[p + 5]) && IsDigit(headers[p + 7]) && headers[p + 8] == ' ' &&
            IsDigit(headers[p + 9])) {
            long long code = 0;
            for (std::size_t i = p + 9; i < headers.size() && IsDigit(headers[i]); ++i) {
                code = code * 10 + (headers[i] - '0');
                if (code > INT_MAX) return -1;
            }
            return static_cast<int>(code);
        }
        if (p == 0) break;
        p = lower.rfind("http/", p - 1);
    }
    return -1;
}

std::string GetContentType(std::string headers) {
    if (HoldsLineBreak(headers)) return std::string();
    const std::string lower = StrToLowerAscii(headers);
    static const std::string kLabel = "content-type:";
    std::size_t p = lower.rfind(kLabel);
    while (p != std::string::npos) {
        std::size_t i = p + kLabel.size();
        while (i < headers.size() && headers[i] == ' ') ++i;
        const std::size_t typeStart = i;
        while (i < headers.size() && IsLetterOrComma(headers[i])) ++i;
        if (i > typeStart && i < headers.size() && headers[i] == '/') {
            const std::size_t subStart = ++i;
            while (i < headers.size() && (IsLetterOrComma(headers[i]) || headers[i] == '-')) ++i;
            if (i > subStart) return headers.substr(typeStart, i - typeStart);
        }
        if (p == 0) break;
        p = lower.rfind(kLabel, p - 1);
    }
    return std::string();
}

std::string GetTransferEncoding(std::string headers) {
    static const std::string kLabel = "transfer-encoding: ";
    const std::size_t p = StrToLowerAscii(headers).find(kLabel);
    if (p == std::string::npos) return std::string();
    const std::size_t start = p + kLabel.size();
    const std::size_t end = headers.find("\r\n", start);
    return headers.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string BuildResponseHead(std::string_view status, std::initializer_list<HttpHeaderField> fields)
{
    std::string head = "HTTP/1.1 ";
    head += status;
    head += "\r\n";
    for (const HttpHeaderField& field : fields) {
        head += field.first;
        head += ": ";
        head += field.second;
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

std::string BuildRefusal(std::string_view status)
{
    return BuildResponseHead(status, {{"Content-Length", "0"},
                                      {"Server", SERVER_IDENTIFICATION},
                                      {"Connection", "close"}});
}

bool IsAcceptableRedirectUrl(const std::string& url)
{
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return StrStartsWithNoCase(url, "http://") || StrStartsWithNoCase(url, "https://");
}
