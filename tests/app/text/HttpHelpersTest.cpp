/*
 * Tests the readers that pull the HTTP status code, the content type and the transfer encoding out
 * of one string of header text. Status code and content type use the last match in the text, and
 * their cases show that a CR or LF left in the text makes the match fail. Transfer encoding takes
 * the first header, up to its CRLF. Random texts built from pieces are checked against a
 * whole-text match of the registered patterns. 10 MB inputs must give a plain result.
 */
#include "libs/common/HttpHelpers.h"
#include "securityLayer/base/RegexCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <regex>
#include <string>

using namespace std::string_literals;

// An "HTTP/" prefix in either case, then digit, any character, digit, then a space and the code.
// The last status line wins, so "100 Continue … 302 Found" gives 302. Leading zeros are dropped
// ("007" gives 7), and a code too big for an int gives -1.
TEST(HttpHelpers, StatusCodeOfTheLastStatusLine) {
    struct Case {
        std::string headers;
        int code;
    } cases[] = {
        {"HTTP/1.1 200 OK Content-Type: text/xml ", 200},
        {"HTTP/1.1 100 Continue  HTTP/1.1 302 Found Location: http://x/ ", 302},
        {"http/1.0 404 Not Found", 404},
        {"HTTP/2 200 ", -1},                      // needs "d.d"
        {"HTTP/1x1 201 Created", 201},            // any character between the digits
        {"HTTP/1.1 200 OK\r\nServer: x\r\n", -1}, // line breaks left in
        {"HTTP/1.1 200 OK\n", -1},
        {"Server: x", -1},
        {"", -1},
        {"HTTP/1.1 200 OK X-Note: HTTP/1.1 abc", 200},  // a later non-matching text is skipped
        {"HTTP/1.1 99999999999 Big", -1},                // does not fit an int
        {"HTTP/1.1 007 Bond", 7},
    };
    // The header text is streamed with a failure so the failing case can be seen.
    for (const Case& c : cases) EXPECT_EQ(GetHttpStatusCode(c.headers), c.code) << c.headers;
}

// The type is read up to the first character outside the allowed set. So "text/html; charset"
// gives "text/html", "application/xhtml+xml" stops at '+', and "X-Pkcs12" stops at the digits.
// When several headers match, the last one wins, and a later "1/2" that does not match is ignored.
TEST(HttpHelpers, ContentTypeOfTheLastHeader) {
    struct Case {
        std::string headers;
        std::string type;
    } cases[] = {
        {"HTTP/1.1 200 OK Content-Type: text/html; charset=UTF-8 ", "text/html"},
        {"Content-Type:application/xhtml+xml", "application/xhtml"},
        {"CONTENT-TYPE: Application/X-Pkcs12", "Application/X-Pkcs"},
        {"Content-Type: text/plain Content-Type: text/xml", "text/xml"},
        {"Content-Type: text/xml Content-Type: 1/2", "text/xml"},  // the last one that matches wins
        {"Content-Type:    a,b/c,d-e", "a,b/c,d-e"},
        {"Content-Type: text/", ""},
        {"Content-Type: text/html\r\n", ""},
        {"Content-Length: 5", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(GetContentType(c.headers), c.type) << c.headers;
}

// The value runs from after "Transfer-Encoding: " to the first CRLF, or to the end of the text.
// The name may be in any case, but the space after the colon is needed, so
// "transfer-encoding:chunked" gives "". Only the first such header counts.
TEST(HttpHelpers, TransferEncodingUpToTheLineEnd) {
    struct Case {
        std::string headers;
        std::string value;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nServer: x\r\n", "chunked"},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding:chunked\r\n", ""},
        {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Gzip, Chunked", "Gzip, Chunked"},
        {"Transfer-Encoding: a\r\nTransfer-Encoding: b\r\n", "a"},
        {"Transfer-Encoding: ", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(GetTransferEncoding(c.headers), c.value) << c.headers;
}

// The readers give exactly what a whole-text match of the registered
// patterns gives, on texts built from the pieces that matter.
TEST(HttpHelpers, AgreeWithTheRegisteredPatterns) {
    std::regex status;
    std::regex type;
    ASSERT_TRUE(RegexCache::getHandle()->Get(REGEX_HTTP_STATUS, status));
    ASSERT_TRUE(RegexCache::getHandle()->Get(REGEX_HTTP_CONTENT_TYPE, type));
    const char* pieces[] = {"HTTP/", "http/", "1.1 ", "1", ".", " ", "200", "3", "x", "OK ", "Content-Type:",
                            "content-type: ", "text", "/", "html", "+xml", ";", ",", "-", "\r\n", "9", "A"};
    std::mt19937 rng(2026);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int count = 1 + static_cast<int>(rng() % 10);
        for (int i = 0; i < count; ++i) text += pieces[rng() % std::size(pieces)];
        SCOPED_TRACE(text);
        std::smatch m;
        int expectedCode = -1;
        if (std::regex_match(text, m, status)) {
            std::string digits = m[1].str();
            // Drops leading zeros but keeps at least one digit. "007" gives "7". For "000",
            // find_first_not_of gives npos, so the min with size-1 (2) keeps a single "0".
            digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
            // More than 10 digits, or a value above INT_MAX, is expected to give -1. Checking the
            // length first keeps stoll from overflowing, and checking stoll first keeps stoi from
            // throwing.
            if (digits.size() <= 10 && std::stoll(digits) <= INT_MAX) expectedCode = std::stoi(digits);
        }
        EXPECT_EQ(GetHttpStatusCode(text), expectedCode);
        const std::string expectedType = std::regex_match(text, m, type) ? m[1].str() : "";
        EXPECT_EQ(GetContentType(text), expectedType);
    }
}

// A hostile server's 10 MB header text gives a result, not a stack overflow.
TEST(HttpHelpers, LongHeaderTextGivesADefinedResult) {
    // 10 MiB of filler with a valid tail must still give the tail's values. The same filler alone
    // gives -1 and "".
    std::string big(10 * 1024 * 1024, 'a');
    const std::string tail = " HTTP/1.1 204 No Content Content-Type: text/plain";
    EXPECT_EQ(GetHttpStatusCode(big + tail), 204);
    EXPECT_EQ(GetContentType(big + tail), "text/plain");
    EXPECT_EQ(GetHttpStatusCode(big), -1);
    EXPECT_EQ(GetContentType(big), "");

    std::string repeated;
    while (repeated.size() < 10 * 1024 * 1024) repeated += "HTTP/1.1 x content-type: text ";
    EXPECT_EQ(GetHttpStatusCode(repeated), -1);
    EXPECT_EQ(GetContentType(repeated), "");
    // Ten million digits cannot fit an int, so the result is -1.
    EXPECT_EQ(GetHttpStatusCode("HTTP/1.1 " + std::string(10 * 1024 * 1024, '7')), -1);
    // No CRLF follows, so the whole 10 MiB filler is the value.
    EXPECT_EQ(GetTransferEncoding("Transfer-Encoding: " + big), big);
}
