/*
 * Checks the two shared regex caches and the header scanners and matcher that must agree with
 * them. ExtendedRegexCache and RegexCache are reached through getHandle. Each compiles a pattern
 * text once and hands back the same stored entry for the same text, and neither stores a pattern
 * that fails to compile. ExtendedRegexCache::Release drops the whole cache, so the next getHandle
 * starts empty. The fixed patterns must be registered before their REGEX_ names are looked up, and
 * the scanners and PatternMatcher are judged by comparing each answer with what the cache gives
 * for the same pattern and text.
 */
#include "securityLayer/base/RegexCache.h"
#include "libs/common/StringHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Group 1 of a fixed pattern in text, or "<no match>".
std::string Group1(const char* pattern, const std::string& text) {
    // A null handle means the pattern did not compile, which is reported apart from a compiled
    // pattern that finds nothing, so a test can tell the two outcomes apart.
    const ExtendedRegex* expression = ExtendedRegexCache::getHandle()->Get(pattern);
    if (expression == nullptr) return "<no pattern>";
    std::string group;
    // The group is returned only when GetMatch reports a match for capture group 1; otherwise the
    // fixed no-match text is returned.
    return expression->GetMatch(text, 1, group) ? group : "<no match>";
}

// Every CRLF is replaced first and then any lone LF, so "a\r\nb\nc" becomes "a b c" while a lone
// CR stays; the other order would leave the CR of each CRLF behind.
std::string Flatten(const std::string& head) { return StrReplaceAll(StrReplaceAll(head, "\r\n", " "), "\n", " "); }

}  // namespace

TEST(ExtendedRegexCache, FixedPatternsReadTheirHeaders) {
    // The fixed request patterns are registered before any of them is looked up; the test stops
    // here if that fails.
    ASSERT_TRUE(RegisterRequestPatterns());
    const std::string head =
        "HTTP/1.1 302 Found\r\nLocation: https://app.example/next?x=1\r\ncontent-type: text/xml; charset=UTF-8\r\n"
        "Content-Type: text/html\r\nReferer: https://Gov.Example/form\r\n";
    // One pattern, the text it is run on, and the expected capture group 1 or "<no match>".
    struct Case {
        const char* pattern;
        std::string text;
        std::string group;
    } cases[] = {
        // The wildcard crosses line breaks; the last header wins; the value ends at CR or LF.
        {REGEX_CONTENT_TYPE_HEADER, head, "text/html"},
        {REGEX_CONTENT_TYPE_HEADER, "CONTENT-TYPE: application/pkix-crl\r\n", "application/pkix-crl"},
        {REGEX_CONTENT_TYPE_HEADER, "Server: x\r\n", "<no match>"},
        {REGEX_LOCATION_HEADER, Flatten(head), "https://app.example/next?x=1"},
        {REGEX_LOCATION_HEADER, "Location: https://app.example/next", "<no match>"},  // needs the blank after it
        {REGEX_REFERER_HEADER, Flatten(head), "https://Gov.Example/form"},
        {REGEX_REFERER_HEADER, "REFERER: http://a/ x", "http://a/"},
        {REGEX_REFERER_HEADER, "rEfErEr: http://b/", "http://b/"},
        // Bytes that are not UTF-8 are matched and handed back unchanged.
        {REGEX_REFERER_HEADER, "Referer: http://h\xe4user.example/\xff x", "http://h\xe4user.example/\xff"},
        {REGEX_CONTENT_TYPE_HEADER, "Content-Type: text/plain; name=\xc3\xa4\xe4\r\n", "text/plain; name=\xc3\xa4\xe4"},
    };
    for (const Case& c : cases) {
        // Each failure is printed with the text that caused it.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Group1(c.pattern, c.text), c.group);
    }
    // The referer pattern is not tied to the start of a line, so a capitalised name in the middle
    // of a one-line head still matches.
    EXPECT_TRUE(RegexMatches(REGEX_REFERER_HEADER, "X: y REFERER: z"));
    // RegexMatches ignores case, so the uppercase scheme and mixed-case host match the lowercase
    // classes.
    EXPECT_TRUE(RegexMatches("^https://([a-z]+\\.)*gv\\.at/", "HTTPS://www.Portal.GV.AT/x"));
    // The anchored pattern needs "gv.at/" right after the dotted labels, so a host that only
    // begins with gv.at fails.
    EXPECT_FALSE(RegexMatches("^https://([a-z]+\\.)*gv\\.at/", "https://gv.at.evil.example/"));
    // The s suffix keeps the NUL inside the three-byte text, and the 'b' after it is still
    // searched.
    EXPECT_TRUE(RegexMatches("b", "a\0b"s));
}

TEST(ExtendedRegexCache, BadPatternIsNeverStored) {
    ExtendedRegexCache* cache = ExtendedRegexCache::getHandle();
    const size_t before = cache->Size();
    // The same failing pattern is tried twice, so a first failure that left something stored would
    // show up on the second pass.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(cache->Compile("(unbalanced"));
        EXPECT_EQ(cache->Get("(unbalanced"), nullptr);
        EXPECT_FALSE(cache->Matches("(unbalanced", "(unbalanced"));
        EXPECT_FALSE(RegexMatches("(unbalanced", "(unbalanced"));
    }
    // A failed compile must leave the entry count where it was.
    EXPECT_EQ(cache->Size(), before);
}

TEST(ExtendedRegexCache, SameTextGivesTheSameExpressionUntilReleased) {
    ExtendedRegexCache* cache = ExtendedRegexCache::getHandle();
    const ExtendedRegex* first = cache->Get("^[0-9]+$");
    ASSERT_NE(first, nullptr);
    // A second Get of the same text gives the identical pointer rather than a new compile.
    EXPECT_EQ(cache->Get("^[0-9]+$"), first);
    const size_t size = cache->Size();
    // Compiling a text that is already held succeeds and adds no entry.
    EXPECT_TRUE(cache->Compile("^[0-9]+$"));
    EXPECT_EQ(cache->Size(), size);

    // Release drops every entry; from here on the test uses only the handle that the next
    // getHandle returns.
    ExtendedRegexCache::Release();
    ExtendedRegexCache* fresh = ExtendedRegexCache::getHandle();
    EXPECT_EQ(fresh->Size(), 0u);
    // Matches compiles on demand in the empty cache; "2026" is all digits, while "20x6" fails at
    // the x because of the anchors.
    EXPECT_TRUE(fresh->Matches("^[0-9]+$", "2026"));
    EXPECT_FALSE(fresh->Matches("^[0-9]+$", "20x6"));
}

TEST(RegexCache, CompilesOnceAndSharesCopies) {
    RegexCache* cache = RegexCache::getHandle();
    ASSERT_TRUE(RegisterHttpPatterns());
    const size_t size = cache->Size();
    std::regex a;
    std::regex b;
    // Both calls fill their regex from the one stored entry, and the entry count stays the same.
    ASSERT_TRUE(cache->Get(REGEX_HTTP_STATUS, a));
    ASSERT_TRUE(cache->Get(REGEX_HTTP_STATUS, b));
    EXPECT_EQ(cache->Size(), size);
    std::smatch m;
    const std::string text = "http/1.1 201 created";
    // regex_match needs the whole text to match; the lowercase "http" matching shows that the
    // stored expression ignores case, and group 1 holds 201.
    ASSERT_TRUE(std::regex_match(text, m, b));  // case-insensitive
    EXPECT_EQ(m[1].str(), "201");

    std::regex bad;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A bracket that is never closed fails in RegexCache too, on both passes, and adds
        // nothing.
        EXPECT_FALSE(cache->Compile("([a-z"));
        EXPECT_FALSE(cache->Get("([a-z", bad));
    }
    EXPECT_EQ(cache->Size(), size);
}

// A hostile server's 10 MB reply head gives a result, not a crash.
TEST(ExtendedRegexCache, LongTextGivesADefinedResult) {
    // Ten MiB come before the header; the location value is read up to the blank after it.
    const std::string big(10 * 1024 * 1024, 'a');
    EXPECT_EQ(Group1(REGEX_LOCATION_HEADER, big + " Location: http://next/ x"), "http://next/");
    const std::string mib(1024 * 1024, 'b');
    // The header sits between two 1 MiB runs, and the value stops at its CR, so the trailing run
    // is not part of it.
    EXPECT_EQ(Group1(REGEX_CONTENT_TYPE_HEADER, mib + "\r\nContent-Type: text/xml\r\n" + mib), "text/xml");
    // No referer name appears anywhere, so the large text must give no match.
    EXPECT_EQ(Group1(REGEX_REFERER_HEADER, big), "<no match>");
}

namespace {

// The scanner's bool is turned into the same no-match text Group1 uses, so the two results compare
// directly.
std::string ScannedReferer(const std::string& head) {
    std::string value;
    return ScanRefererHeader(head, value) ? value : "<no match>";
}

std::string ScannedContentType(const std::string& head) {
    std::string value;
    return ScanContentTypeHeader(head, value) ? value : "<no match>";
}

// Heads built from pieces that sit at the edges of the two header patterns:
// the name in any case, with and without its blank, line ends of every kind,
// folded lines, several headers, bytes that are not UTF-8 and NUL.
std::vector<std::string> HeadVariants() {
    const std::vector<std::string> pieces = {
        "Referer: http://a.example/p?q=1", "referer:", "REFERER:\r\n", "rEfErEr: x y", "X-Referer: inner",
        "Referer:http://nospace/", "Referer:  two", "referer: ", "Referer:\r", "Content-Type: text/xml",
        "content-type:", "CONTENT-TYPE: ", "Content-Type:text/plain", "content-type: a; boundary=b",
        "\r\n", "\n", "\r", " ", "\t", "\r\n ", "\r\r\n", "\xe4\xff", "\0"s, "Host: h", "referer", ": ", "r",
        "Content-", "Type: ", "POST / HTTP/1.1\r\n",
    };
    // The empty head and two single headers come first, then every ordered pair of the 30 pieces,
    // which is 900 heads.
    std::vector<std::string> heads = {"", "Referer: http://x/", "Content-Type: a"};
    for (const std::string& a : pieces)
        for (const std::string& b : pieces) heads.push_back(a + b);
    // Longer mixes, the same on every run.
    unsigned state = 12345;
    // A linear congruential generator with the fixed seed 12345 makes the 3000 mixed heads the
    // same on each run. Unsigned arithmetic wraps modulo 2^32, and state >> 16 keeps the upper
    // bits for the index below n.
    auto next = [&state](size_t n) {
        state = state * 1103515245u + 12345u;
        return static_cast<size_t>((state >> 16) % n);
    };
    for (int i = 0; i < 3000; ++i) {
        std::string head;
        // The count is 3 plus a value from 0 to 4, so each mixed head has 3 to 7 pieces.
        const size_t count = 3 + next(5);
        for (size_t k = 0; k < count; ++k) head += pieces[next(pieces.size())];
        heads.push_back(head);
    }
    return heads;
}

}  // namespace

// The header scanners against the fixed patterns they stand in for.
TEST(HeaderScan, GivesWhatTheFixedPatternsGive) {
    ASSERT_TRUE(RegisterRequestPatterns());
    size_t refererFound = 0;
    size_t contentTypeFound = 0;
    for (const std::string& head : HeadVariants()) {
        SCOPED_TRACE(testing::PrintToString(head));
        // The referer pattern runs on the flattened head, as in the first test, but the scanner
        // gets the raw head and must still give the same answer.
        const std::string referer = Group1(REGEX_REFERER_HEADER, Flatten(head));
        const std::string contentType = Group1(REGEX_CONTENT_TYPE_HEADER, head);
        // ASSERT stops at the first disagreement, so the trace shows a single head.
        ASSERT_EQ(ScannedReferer(head), referer);
        ASSERT_EQ(ScannedContentType(head), contentType);
        refererFound += referer != "<no match>";
        contentTypeFound += contentType != "<no match>";
    }
    // The table reaches both answers of both readers.
    EXPECT_GT(refererFound, 100u);
    // More than 100 hits of each out of 3903 heads, so the comparison is not only between no-match
    // answers.
    EXPECT_GT(contentTypeFound, 100u);

    const std::string big(1024 * 1024, 'a');
    // The scanners must find a header between 1 MiB runs and stop its value at the CR.
    EXPECT_EQ(ScannedReferer(big + "\r\nReferer: http://r/\r\n" + big), "http://r/");
    EXPECT_EQ(ScannedContentType(big + "\r\nContent-Type: text/xml\r\n" + big), "text/xml");
    EXPECT_EQ(ScannedReferer(big), "<no match>");
}

// A matcher made once answers as the shared cache does for the same pattern.
TEST(PatternMatcher, AnswersAsTheCacheDoes) {
    const std::vector<std::string> patterns = {
        "NullOperationRequest", "Infobox.*", ".*", "", "127\\.0\\.0\\.1", "127.0.0.1", ".*Request", "SV-Personendaten",
        "a\\.*", ".*.*", "^Null", "Request$", "IdentityLink", "derived", "\\.", "\\..*", "x.*y", "(unbalanced", "k",
        "ss", ".*x", "x.*", "\\", "CardChannel", "^https?://([a-z0-9-]+\\.)+quillon\\.example(:[0-9]+)?(/|$)",
        "-", "a-b",
    };
    const std::vector<std::string> texts = {
        "", "NullOperationRequest", "nulloperationrequest", "NULLOPERATIONREQUEST", "InfoboxReadRequest",
        "infobox", "http://127.0.0.1:3495/", "http://127x0x0x1/", "sv-personendaten", "a...", "a", "\xe4\xc4",
        "K\xe4", "x\0y"s, "Derived", "https://www.quillon.example/x", "https://quillon.example.evil/", "\xdf", "S",
        "CardChannelRequest", "A-B", ".", "\\",
    };
    for (const std::string& pattern : patterns) {
        // Each matcher is built once, even for the pattern that does not compile, and its answer
        // for every text must equal RegexMatches for that pair.
        const PatternMatcher matcher(pattern);
        EXPECT_TRUE(matcher.IsFor(pattern));
        for (const std::string& text : texts) {
            SCOPED_TRACE(testing::PrintToString(pattern) + " on " + testing::PrintToString(text));
            EXPECT_EQ(matcher.Matches(text), RegexMatches(pattern, text));
        }
    }
    // A default matcher is for no pattern, not even the empty one, and IsFor compares the exact
    // pattern text.
    EXPECT_FALSE(PatternMatcher().IsFor(""));
    EXPECT_FALSE(PatternMatcher("a").IsFor("b"));
}
