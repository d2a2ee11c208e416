// The stylesheet whitelist and the stylesheet step of the response delivery.
#include <string>

#include <gtest/gtest.h>

#include "securityLayer/slcore/HttpBindingResponse.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SchemaCache.h"
#include "securityLayer/slcore/StylesheetWhitelist.h"

namespace {

// Each row shows how IsAllowed treats the loaded patterns. Comparison ignores case throughout. A
// trailing '*' matches any suffix, including none, so "styles/" passes but "styles" does not. An
// entry without '*' must match the whole URL, and a bare '*' matches only the literal "*". Entry
// text is not trimmed, and "&amp;" is read as '&'. Only elements named exactly "entry" count, and
// so do only entries in the first stylesheet element. An empty entry does not admit an empty URL.
TEST(StylesheetWhitelistTest, PatternsMatchAsWritten)
{
    StylesheetWhitelist list;
    ASSERT_TRUE(list.LoadText("\xEF\xBB\xBF<?xml version=\"1.0\"?><stylesheet>"
                              "<entry>https://Example.org/styles/*</entry>"
                              "<entry>http://exact.test/a.xsl</entry>"
                              "<entry>*</entry>"
                              "<entry> http://blank.test/b.xsl\n</entry>"
                              "<entry></entry>"
                              "<entry>http://amp.test/?a=1&amp;b=2</entry>"
                              "<Entry>http://capital.test/</Entry>"
                              "</stylesheet><stylesheet><entry>http://second.test/x</entry></stylesheet>"));
    struct Row {
        const char* url;
        bool allowed;
    } rows[] = {
        {"https://example.org/STYLES/x.xsl", true},
        {"https://example.org/styles/", true},
        {"https://example.org/styles", false},
        {"HTTP://EXACT.TEST/A.XSL", true},
        {"http://exact.test/a.xsl?x=1", false},
        {"http://anything.test/", false},
        {"*", true},
        {"http://blank.test/b.xsl", false},
        {"http://amp.test/?a=1&b=2", true},
        {"http://capital.test/", false},
        {"http://second.test/x", false},
        {"", false},
    };
    // Streaming the URL names the row that failed.
    for (const Row& row : rows)
        EXPECT_EQ(list.IsAllowed(row.url), row.allowed) << row.url;
}

// Empty text, a root other than lower-case "stylesheet", text before the root and an unreadable
// path all make loading fail. None of them adds a pattern.
TEST(StylesheetWhitelistTest, BadFilesLeaveTheListAsFarAsRead)
{
    StylesheetWhitelist none;
    EXPECT_FALSE(none.LoadText(""));
    EXPECT_FALSE(none.LoadText("<Stylesheet><entry>http://a.test/</entry></Stylesheet>"));
    EXPECT_FALSE(none.LoadText("text<stylesheet/>"));
    EXPECT_FALSE(none.Load("/nonexistent/stylesheet.xml"));
    EXPECT_TRUE(none.Patterns().empty());
    // Nested beyond the request limit: a parse error, not a deep recursion.
    std::string deep = "<stylesheet>";
    // With 100000 nested elements under the root, LoadText must report failure instead of
    // descending into each one.
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    EXPECT_FALSE(none.LoadText(deep));
    // Loading twice appends twice.
    StylesheetWhitelist twice;
    const std::string text = "<stylesheet><entry>http://a.test/x</entry></stylesheet>";
    EXPECT_TRUE(twice.LoadText(text));
    EXPECT_TRUE(twice.LoadText(text));
    // Patterns are not deduplicated across loads, so reading the same one-entry text twice yields
    // two patterns.
    EXPECT_EQ(twice.Patterns().size(), 2u);
}

// Each test starts from a freshly created whitelist holding two patterns. Each test also gets a
// download function that records every requested URL. TearDown removes both, so later tests see
// neither the list nor the fake download.
class StylesheetStepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StylesheetWhitelist::Destroy();
        StylesheetWhitelist::getHandle()->LoadText(
            "<stylesheet><entry>http://styles.test/*</entry><entry>http://user:pw@evil.test/*</entry></stylesheet>");
        // A URL containing "missing" fails to download, one containing "hostile" yields kHostile,
        // and any other yields kText.
        SetDownloadFunction([this](const std::string& url, std::string& body) {
            fetched.push_back(url);
            if (url.find("missing") != std::string::npos)
                return false;
            body = url.find("hostile") != std::string::npos ? kHostile : kText;
            return true;
        });
    }
    void TearDown() override
    {
        SetDownloadFunction(nullptr);
        StylesheetWhitelist::Destroy();
    }
    // Applied to any document, this writes "Root: " followed by the local name of its root
    // element.
    static constexpr const char* kText =
        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:output method=\"text\"/><xsl:template match=\"/\">Root: <xsl:value-of select=\"local-name(*)\"/>"
        "</xsl:template></xsl:stylesheet>";
    // Its value-of reads a local file through document(). The step fetches it, and the test
    // expects the response to come back unchanged.
    static constexpr const char* kHostile =
        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:output method=\"text\"/><xsl:template match=\"/\"><xsl:value-of "
        "select=\"document('file:///etc/hostname')\"/></xsl:template></xsl:stylesheet>";
    std::vector<std::string> fetched;
};

// Only a URL that is listed and downloads becomes a transform. An unlisted URL or an empty one is
// never fetched. A failed download or the document() stylesheet leaves the answer as it was. The
// user-info URL matches a listed pattern, yet the test expects it is never fetched.
TEST_F(StylesheetStepTest, TransformsOnlyWithAListedFetchableStylesheet)
{
    const std::string answer = "<sl:NullOperationResponse xmlns:sl=\"urn:x\"/>";
    struct Row {
        const char* url;
        bool transformed;
        bool fetched;
    } rows[] = {
        {"http://styles.test/a.xsl", true, true},
        {"http://unlisted.test/a.xsl", false, false},
        {"http://styles.test/missing.xsl", false, true},
        {"http://styles.test/hostile.xsl", false, true},
        {"http://user:pw@evil.test/a.xsl", false, false},
        {"", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        // Cleared per row, so the fetch check refers to this row's URL only.
        fetched.clear();
        RequestData data;
        data.stylesheetUrl = row.url;
        std::string response = answer;
        ThreadDoStylesheet(data, response);
        // On success the transform's text output replaces the whole response.
        EXPECT_EQ(response, row.transformed ? std::string("Root: NullOperationResponse") : answer);
        EXPECT_EQ(!fetched.empty(), row.fetched);
    }
}

}  // namespace
