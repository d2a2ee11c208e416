/*
 * Tests the string, byte and URL helpers of the common library against tables of inputs and
 * expected results. Case-insensitive comparison folds only ASCII letters. For URLs, ParseUrl and
 * GetHostFromUrl are checked case by case. For each accepted URL other than the ldap one,
 * libcurl's own URL parser must report the same host and port, so the helpers agree with the
 * client that connects. ParseUrl leaves its output arguments untouched when it refuses a URL, and
 * one private test environment is registered for the whole program during static initialisation.
 */
#include "libs/common/StringHelpers.h"
#include "tests/support/PrivateEnvironment.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

// One private environment for the whole text-core test program.
static const auto* const privateEnvironment = testsupport::RegisterPrivateEnvironment("tessera-core");

using namespace std::string_literals;

TEST(StringCompare, IgnoresAsciiCase) {
    EXPECT_EQ(StrCompareNoCase("Content-Type", "content-type", 0), 0);
    // Only the sign is returned: after "Content-", 't' against 'l' differs and 't' is greater,
    // which gives 1.
    EXPECT_EQ(StrCompareNoCase("Content-Type", "CONTENT-LENGTH", 0), 1);
    // A negative count still compares the strings; 'c' comes before 'd', which gives -1.
    EXPECT_EQ(StrCompareNoCase("abc", "ABD", -5), -1);
    // A positive count limits the comparison to that many bytes: the first 4, "text", agree, while
    // the fifth, 'X' against 'a', differs.
    EXPECT_EQ(StrCompareNoCase("textXYZ", "TEXTabc", 4), 0);
    EXPECT_NE(StrCompareNoCase("textXYZ", "TEXTabc", 5), 0);
    EXPECT_EQ(StrCompareNoCase("name\0junk"s, "NAME", 0), 0);  // compared as C strings
    // Bytes above 127 are compared as they are, never folded.
    EXPECT_NE(StrCompareNoCase("\xc3\xa4", "\xc3\x84", 0), 0);

    // The result is the byte offset of the first case-insensitive hit, here 8, after "Mozilla ".
    // An empty needle is found at 0, and a needle longer than the text gives -1.
    EXPECT_EQ(StrFindNoCase("Mozilla HTTPS://x", "https://"), 8);
    EXPECT_EQ(StrFindNoCase("abc", ""), 0);
    EXPECT_EQ(StrFindNoCase("abc", "abcd"), -1);

    EXPECT_TRUE(StrStartsWithNoCase("HTTPS://host", "https"));
    EXPECT_FALSE(StrStartsWithNoCase("http", "https"));
    EXPECT_TRUE(StrEndsWithNoCase("www.Example.AT", ".example.at"));
    // The suffix must fit inside the text, so ".at" is not found in the two-byte "at".
    EXPECT_FALSE(StrEndsWithNoCase("at", ".at"));
}

TEST(StringEdit, CutsTrimsReplacesAndSplits) {
    // The result runs from the first '<' through the last '>'. With no '>' after the first '<',
    // the rest from '<' is kept, and text without '<' comes back whole.
    EXPECT_EQ(StrCutToMarkup("no markup"), "no markup");
    EXPECT_EQ(StrCutToMarkup("xx<a>yy<b/>zz"), "<a>yy<b/>");
    EXPECT_EQ(StrCutToMarkup("xx<a"), "<a");

    // Only blanks are trimmed, so the tab case comes back unchanged from both trims.
    struct TrimCase {
        std::string in, both, right;
    } trims[] = {
        {"  a b  ", "a b", "  a b"}, {"", "", ""}, {"   ", "", ""}, {"\ta\t", "\ta\t", "\ta\t"},
    };
    for (const TrimCase& c : trims) {
        std::string both = c.in, right = c.in;
        StrTrim(both);
        StrTrimRight(right);
        EXPECT_EQ(both, c.both) << '"' << c.in << '"';
        EXPECT_EQ(right, c.right) << '"' << c.in << '"';
    }

    // Inserted text is not searched again: each of the three 'a' becomes "aa", which gives six
    // without looping.
    EXPECT_EQ(StrReplaceAll("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(StrReplaceAll("a\r\nb\r\n", "\r\n", " "), "a b ");
    // An empty search string leaves the text as it is.
    EXPECT_EQ(StrReplaceAll("abc", "", "x"), "abc");
    EXPECT_EQ(StrReplaceAll("abab", "ab", ""), "");

    // Each character of the second argument is a separator, and true drops empty pieces, so
    // ";a;;b;" gives only a and b.
    EXPECT_EQ(StrSplit(";a;;b;", ";", true), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(StrSplit("a/b c", "/ ", false), (std::vector<std::string>{"a", "b", "c"}));
    // The input is read as a C string, so everything from the NUL on, here ";c", is dropped.
    EXPECT_EQ(StrSplit("a;b\0;c"s, ";", true), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(StrSplit(";;;", ";", true).empty());
}

TEST(UrlCoding, DecodesAndEncodesAsDocumented) {
    struct Case {
        std::string in, out;
    } decodes[] = {
        {"a%2Bb+c", "a+b c"}, {"100%", "100%"}, {"%zz", "%zz"}, {"%4", "%4"}, {"%e4%C3", "\xe4\xc3"},
        {"", ""}, {"a\0%41"s, "a"}, {"%00x", "\0x"s},
    };
    // A malformed escape stays as it is, '+' becomes a blank, and hex of either case decodes to a
    // raw byte. Decoding stops at a NUL in the input, but an encoded %00 yields a NUL byte.
    for (const Case& c : decodes) EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;
    const Case encodes[] = {
        {"a b/c~", "a%20b%2Fc~"}, {"\xe4", "%E4"}, {"-._~AZaz09", "-._~AZaz09"}, {"+&=%", "%2B%26%3D%25"}, {"", ""},
    };
    // Only letters, digits and -._~ pass unencoded; every other byte, '+' and '%' included,
    // becomes '%' plus two uppercase hex digits.
    for (const Case& c : encodes) EXPECT_EQ(UrlEncode(c.in), c.out) << c.in;

    std::string every;
    // Bytes 1 to 255 must survive a round trip; 0 is left out because the decoder stops at a NUL,
    // as the "a\0%41" case shows.
    for (int b = 1; b < 256; ++b) every += static_cast<char>(b);
    EXPECT_EQ(UrlDecode(UrlEncode(every)), every);
}

TEST(Bytes, FindTrimCopyAndCompare) {
    // The s suffix keeps the embedded NUL, so the vector holds all 7 bytes.
    const std::vector<char> data = StringToBytes("abc\0abc"s);
    EXPECT_EQ(data.size(), 7u);
    // The search starts at the given offset, and a negative start counts as 0. From 1 the next
    // "abc" is at 4, and the needle may hold a NUL. An empty needle, empty data, a needle that
    // runs past the end, or a start at the size gives -1.
    EXPECT_EQ(FindBytes(data, "abc", 0), 0);
    EXPECT_EQ(FindBytes(data, "abc", 1), 4);
    EXPECT_EQ(FindBytes(data, "abc", -3), 0);
    EXPECT_EQ(FindBytes(data, "\0a"s, 0), 3);
    EXPECT_EQ(FindBytes(data, "", 0), -1);
    EXPECT_EQ(FindBytes({}, "a", 0), -1);
    EXPECT_EQ(FindBytes(data, "abcd", 4), -1);
    EXPECT_EQ(FindBytes(data, "c", 7), -1);

    std::vector<char> zeros{0, 0, 'A', 0};
    // The zero bytes around 'A' are removed, and an all-zero vector ends up empty.
    TrimZeroBytes(zeros);
    EXPECT_EQ(zeros, std::vector<char>{'A'});
    std::vector<char> allZero(5, 0);
    TrimZeroBytes(allZero);
    EXPECT_TRUE(allZero.empty());

    // The conversion back keeps the NUL, a copy compares equal, and data of another length
    // compares unequal.
    EXPECT_EQ(BytesToString(data), "abc\0abc"s);
    EXPECT_TRUE(BytesEqual(CopyBytes(data), data));
    EXPECT_FALSE(BytesEqual(data, StringToBytes("abc")));
}

TEST(RandomToken, DrawsThirtyTwoCharactersOfTheAlphabetWithoutRepeats) {
    // 26 capitals, 26 small letters and the digits 1 to 9 make 61 characters; 0 is not among them.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz123456789";
    std::set<std::string> tokens;
    std::set<char> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string token = RandomToken();
        ASSERT_EQ(token.size(), 32u);
        ASSERT_EQ(token.find_first_not_of(alphabet), std::string::npos) << token;
        seen.insert(token.begin(), token.end());
        tokens.insert(token);
    }
    // All 2000 tokens must be distinct.
    EXPECT_EQ(tokens.size(), 2000u);
    EXPECT_EQ(seen.size(), alphabet.size());  // every character is drawn, none is left out
}

namespace {

// What libcurl's own URL parser makes of a URL: host and port, or nothing
// when it refuses the URL.
struct CurlView {
    // ok stays false unless libcurl both accepted the URL and reported a host and a port.
    bool ok = false;
    std::string host;
    int port = 0;
};

CurlView CurlParse(const std::string& url) {
    CurlView view;
    CURLU* handle = curl_url();
    // Host and port are asked for only when the whole URL was accepted. CURLU_DEFAULT_PORT makes a
    // URL without a port report its scheme's default, such as 443 for https.
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            view.ok = true;
            view.host = host;
            view.port = std::stoi(port);
        }
        // curl_free is called whether or not the gets succeeded, since it accepts a null pointer.
        curl_free(host);
        curl_free(port);
    }
    // The handle is freed on every path.
    curl_url_cleanup(handle);
    return view;
}

struct UrlCase {
    std::string url;
    // When accepted is false, the host must come back empty from GetHostFromUrl and ParseUrl must
    // fail; when it is true, path holds everything after the authority, including query and
    // fragment.
    bool accepted;
    std::string host;
    int port;
    std::string path;
    bool https;
};

// Refused URLs report no host and make ParseUrl fail.
const UrlCase kUrlCases[] = {
    {"https://Secure.Example.AT:8443/Path?q=1", true, "Secure.Example.AT", 8443, "/Path?q=1", true},
    {"HTTPS://MixedCase.example/Path", true, "MixedCase.example", 443, "/Path", true},
    {"http://host.example:8080", true, "host.example", 8080, "", false},
    {"http://127.0.0.1/x", true, "127.0.0.1", 80, "/x", false},
    {"ldap://dir.example/cn=x", true, "dir.example", 80, "/cn=x", false},
    {"http://[::1]:3495/http-security-layer-request", true, "[::1]", 3495, "/http-security-layer-request", false},
    {"https://[2001:db8::7]/", true, "[2001:db8::7]", 443, "/", true},
    {"http://good.example?x=a@evil.example/", true, "good.example", 80, "/?x=a@evil.example/", false},
    {"http://good.example#@evil.example/", true, "good.example", 80, "/#@evil.example/", false},
    {"http://good.example/a?u=http://evil.example/", true, "good.example", 80, "/a?u=http://evil.example/", false},
    {"http://host:65535/", true, "host", 65535, "/", false},
    {"http://host:1/", true, "host", 1, "/", false},
    {"https://good.example:x@evil.example/", false, "", 0, "", false},
    {"https://user:pw@good.example/", false, "", 0, "", false},
    {"https://good.example@evil.example:443/", false, "", 0, "", false},
    {"http://host:0/", false, "", 0, "", false},
    {"http://host:65536/", false, "", 0, "", false},
    {"http://host:-1/", false, "", 0, "", false},
    {"http://host:+80/", false, "", 0, "", false},
    {"http://host: 80/", false, "", 0, "", false},
    {"http://host:80x/", false, "", 0, "", false},
    {"http://host:/", false, "", 0, "", false},
    {"http://host:00000080/", false, "", 0, "", false},
    {"http:///path", false, "", 0, "", false},
    {"http://[::1/", false, "", 0, "", false},
    {"http://[::1]x/", false, "", 0, "", false},
    {"http://[evil.example]/", false, "", 0, "", false},
    {"http://good.example\\@evil.example/", false, "", 0, "", false},
    {"http://bad host/", false, "", 0, "", false},
    {"http://bad\thost/", false, "", 0, "", false},
    {"http://ev%69l.example/", false, "", 0, "", false},
};

}  // namespace

TEST(Urls, HostAndPartsAreTheOnesTheHttpClientUses) {
    for (const UrlCase& c : kUrlCases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(GetHostFromUrl(c.url), c.host);
        // The outputs are preset to marker values so a refused URL can be checked for leaving them
        // untouched.
        std::string host = "unchanged", path = "unchanged";
        int port = -7;
        bool https = true;
        // 80 and 443 are the default ports for a URL without one: the MixedCase https URL gets
        // 443, and the ldap URL, not being https, gets 80.
        EXPECT_EQ(ParseUrl(c.url, host, port, path, https, 80, 443), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(path, c.path);
            EXPECT_EQ(https, c.https);
            // libcurl connects to the same host and port.
            if (c.url.rfind("ldap", 0) != 0) {
                const CurlView curl = CurlParse(c.url);
                ASSERT_TRUE(curl.ok);
                // Hosts are compared without case because the expected hosts keep their mixed
                // case.
                EXPECT_EQ(StrCompareNoCase(curl.host, c.host, 0), 0) << curl.host;
                EXPECT_EQ(curl.port, c.port);
            }
        } else {
            EXPECT_EQ(host, "unchanged");
            EXPECT_EQ(port, -7);
            EXPECT_EQ(path, "unchanged");
        }
    }
}

TEST(Urls, WithoutSchemeTheHostStartsAtTheBeginning) {
    // Without a scheme the host runs from the start to the first '/' or ':'.
    EXPECT_EQ(GetHostFromUrl("www.example.at/path/x"), "www.example.at");
    EXPECT_EQ(GetHostFromUrl("www.example.at:8080"), "www.example.at");
    // A "://" in the query is no scheme separator.
    EXPECT_EQ(GetHostFromUrl("good.example/a?u=http://evil.example/"), "good.example");
    EXPECT_EQ(GetHostFromUrl(""), "");
    std::string host, path;
    int port = 0;
    bool https = false;
    // ParseUrl refuses a URL without a scheme and refuses empty input.
    EXPECT_FALSE(ParseUrl("www.example.at/path", host, port, path, https, 80, 443));
    EXPECT_FALSE(ParseUrl("", host, port, path, https, 80, 443));
    // The last two arguments are the http and https defaults, so with 8 and 9 an https URL without
    // a port gets 9, and a URL with no path is accepted.
    EXPECT_TRUE(ParseUrl("https://h", host, port, path, https, 8, 9));
    EXPECT_EQ(port, 9);
}

TEST(Urls, HttpsIsTheFirstFiveCharacters) {
    EXPECT_TRUE(IsHttpsUrl("HTTPs://x"));
    EXPECT_TRUE(IsHttpsUrl("https"));
    EXPECT_FALSE(IsHttpsUrl("http"));
    EXPECT_FALSE(IsHttpsUrl("http://https"));
    EXPECT_FALSE(IsHttpsUrl(""));
}
