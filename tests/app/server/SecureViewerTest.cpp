// The secure viewer's content under /secureviewer/<token>/<item>.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/common/Constants.h"
#include "securityLayer/app/SecureViewerContentHandler.h"
#include "securityLayer/app/WebServer.h"
#include "securityLayer/token/viewer/SecureViewerDataStore.h"
#include "securityLayer/token/viewer/SecureViewerDisplay.h"
#include "tests/app/server/ServerTestSupport.h"

using namespace servertest;

namespace {

// Builds a store item from a string. The bytes are copied into the vector one for one, so a string
// built with an explicit length keeps its embedded NULs.
SecureViewerItem Item(int type, const std::string& data, bool base64 = false, bool redirect = false)
{
    SecureViewerItem item;
    item.contentType = type;
    item.data.assign(data.begin(), data.end());
    item.isBase64 = base64;
    item.isRedirect = redirect;
    return item;
}

// One server is shared by the suite. Each test clears the singleton store, points it at the
// server's port, takes a fresh token and registers items 0 to 6: four content types and three
// redirect targets.
class SecureViewerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = std::make_unique<WebServer>(nullptr);
        ASSERT_TRUE(server->Configure(-1, ""));
        ASSERT_TRUE(server->Start());
    }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override
    {
        store = SecureViewerDataStore::getHandle();
        // The store is a process-wide singleton also used by the other suites, so leftovers are
        // cleared first.
        store->Clear();
        store->SetHttpPort(server->port);
        token = store->NewSessionToken();
        store->AddItem(0, Item(CONTENT_TEXT_PLAIN, "Zu signierender Text \xc3\xa4"));
        // The explicit length of 11 keeps the NUL and the two control bytes that follow it. Built
        // from the literal alone, the string would end at the NUL.
        store->AddItem(1, Item(CONTENT_PDF, std::string("%PDF-1.4\0\x01\x02", 11)));
        // "<html xmlns=\"http://www.w3.org/1999/xhtml\">hi</html>"
        store->AddItem(2, Item(CONTENT_XHTML, "PGh0bWwgeG1sbnM9Imh0dHA6Ly93d3cudzMub3JnLzE5OTkveGh0bWwiPmhpPC9odG1sPg==", true));
        store->AddItem(3, Item(CONTENT_TEXT_XML, "<a/>"));
        store->AddItem(4, Item(CONTENT_NONE, "https://example.org/doc.pdf", false, true));
        // Items 5 and 6 are redirect targets the handler must refuse. One carries a CR LF followed
        // by a header line, the other a script scheme.
        store->AddItem(5, Item(CONTENT_NONE, "https://example.org/x\r\nSet-Cookie: a=b", false, true));
        store->AddItem(6, Item(CONTENT_NONE, "javascript:alert(1)", false, true));
    }
    void TearDown() override { store->Clear(); }

    std::string Url(const std::string& rest) const
    {
        return "http://127.0.0.1:" + std::to_string(server->port) + "/secureviewer/" + rest;
    }

    static std::unique_ptr<WebServer> server;
    SecureViewerDataStore* store = nullptr;
    std::string token;
};

std::unique_ptr<WebServer> SecureViewerTest::server;

// ParseUrl takes the segment after /secureviewer/ as the token and the leading integer of the next
// segment as the item. So "3abc" gives 3, " 7" gives 7, an empty segment gives 0, and anything
// after a further slash is ignored. Without a slash after the token, or with another prefix, it
// returns false with token "" and item -1. Both outputs start as "stale" and 99, which shows they
// are written in every listed case.
TEST(SecureViewerParseUrl, SplitsTokenAndItemNumber)
{
    struct Case {
        const char* link;
        bool ok;
        const char* token;
        int item;
    } cases[] = {
        {"http://127.0.0.1:3495/secureviewer/abc/3", true, "abc", 3},
        {"http://127.0.0.1:3495/secureviewer/abc/3abc", true, "abc", 3},
        {"http://127.0.0.1:3495/secureviewer/abc/", true, "abc", 0},
        {"http://127.0.0.1:3495/secureviewer/abc/-2", true, "abc", -2},
        {"http://127.0.0.1:3495/secureviewer/abc/ 7", true, "abc", 7},
        {"http://127.0.0.1:3495/secureviewer/abc/4/5", true, "abc", 4},
        {"http://127.0.0.1:3495/secureviewer//1", true, "", 1},
        {"http://127.0.0.1:3495/secureviewer/abc", false, "", -1},
        {"http://127.0.0.1:3495/secureviewer", false, "", -1},
        {"http://127.0.0.1:3495/other/abc/1", false, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        std::string token = "stale";
        int item = 99;
        EXPECT_EQ(SecureViewerHandler::ParseUrl(c.link, token, item), c.ok);
        EXPECT_EQ(token, c.token);
        EXPECT_EQ(item, c.item);
    }
}

// A token is 32 characters from the listed alphabet, which has no 0. Each new token replaces the
// previous one as the session token. Item URLs are built from the port and the current token, an
// index can be added only once, and Clear leaves no token.
TEST(SecureViewerStore, TokensAreRandomFromTheTokenAlphabet)
{
    SecureViewerDataStore* store = SecureViewerDataStore::getHandle();
    std::string a = store->NewSessionToken();
    std::string b = store->NewSessionToken();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_EQ(store->GetSessionToken(), b);
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz123456789"), std::string::npos);
    store->SetHttpPort(4711);
    EXPECT_EQ(store->GetItemUrl(2), "http://127.0.0.1:4711/secureviewer/" + b + "/2");
    EXPECT_TRUE(store->AddItem(9, SecureViewerItem{}));
    EXPECT_FALSE(store->AddItem(9, SecureViewerItem{})) << "an index is registered once";
    store->Clear();
    SecureViewerItem out;
    EXPECT_EQ(store->GetSessionToken(), "");
    // After Clear the empty token must match nothing, so an empty token segment in an address
    // never reaches stored items.
    EXPECT_FALSE(store->Find("", 9, out)) << "no viewer open: the empty token matches nothing";
}

// The page served for a plain-text part of text.
std::string PlainPage(const std::string& text)
{
    // The expected body is built through the same PlainTextPage the handler uses. The test
    // therefore checks that a text item is wrapped, not the wrapper's markup.
    const secureviewer::ShownPage page = secureviewer::PlainTextPage(std::vector<unsigned char>(text.begin(), text.end()));
    return std::string(page.body.begin(), page.body.end());
}

// Every item, whatever its type, is served with a sandboxing CSP whose style source is a hash,
// with no-store, with nosniff, and without a CORS header. Cases with shows set check only
// fragments, because those pages embed generated parts.
TEST_F(SecureViewerTest, ServesItemsWithTheirTypeAndSandboxHeaders)
{
    const std::string pdf("%PDF-1.4\0\x01\x02", 11);
    struct Case {
        std::string rest;
        std::string type;
        std::string body;
        std::vector<std::string> shows;  // for a page shown in place of the content: what it holds
    } cases[] = {
        // Plain text on a text page of the viewer's own.
        {token + "/0", "text/html; charset=utf-8", PlainPage("Zu signierender Text \xc3\xa4"), {}},
        // A PDF that cannot be opened is shown as the notice naming its bytes.
        {token + "/1", "text/html; charset=utf-8", "",
         {">application/pdf<", "11 Bytes", secureviewer::Sha256Hex(std::vector<unsigned char>(pdf.begin(), pdf.end()))}},
        // A page laid out with the viewer's own stylesheet; XML as its markup.
        {token + "/2", "application/xhtml+xml; charset=utf-8", "",
         {"<html xmlns=\"http://www.w3.org/1999/xhtml\"><style xmlns=", "</style>hi</html>"}},
        {token + "/3abc", "text/html; charset=utf-8", "", {"mit seinem ganzen Markup angezeigt", "&lt;a/&gt;"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        HttpReply reply = HttpRequest(Url(c.rest));
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.Header("Content-Type"), c.type);
        EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
        EXPECT_EQ(reply.Header("Server"), SERVER_IDENTIFICATION);
        const std::string policy = reply.Header("Content-Security-Policy");
        // rfind with position 0 checks that the header starts with this prefix.
        EXPECT_EQ(policy.rfind("sandbox allow-scripts; default-src 'none'; img-src data:; style-src 'sha256-", 0), 0u) << policy;
        EXPECT_EQ(policy.find("unsafe"), std::string::npos) << "no author style applies";
        EXPECT_EQ(reply.Header("Cache-Control"), "no-store");
        EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
        EXPECT_FALSE(reply.HasHeader("Access-Control-Allow-Origin"));
        if (c.shows.empty()) {
            EXPECT_EQ(reply.body, c.body);
        }
        for (const std::string& part : c.shows)
            EXPECT_NE(reply.body.find(part), std::string::npos) << part << " in " << reply.body;
    }
}

// The token must match exactly. Changed last character, one character short, one extra, empty
// token, missing item segment, unknown index and negative index all give 404.
TEST_F(SecureViewerTest, WrongTokenOrMissingItemIsNotFound)
{
    std::string wrongLastChar = token;
    // This flips the last character to a different one, whatever it was before.
    wrongLastChar.back() = wrongLastChar.back() == 'A' ? 'B' : 'A';
    const std::string cases[] = {
        wrongLastChar + "/0",
        token.substr(0, 31) + "/0",
        token + "x/0",
        "/0",
        token,
        token + "/77",
        token + "/-1",
    };
    for (const std::string& rest : cases) {
        SCOPED_TRACE(rest);
        EXPECT_EQ(HttpRequest(Url(rest)).status, 404);
    }
    // A new viewer (new token) makes the old addresses invalid.
    store->NewSessionToken();
    EXPECT_EQ(HttpRequest(Url(token + "/0")).status, 404);
}

TEST_F(SecureViewerTest, FileItemRedirectsAndUnsafeAddressesAreRefused)
{
    // The whole reply text is compared, so the status line and the headers, in their order, are
    // fixed for a file item's redirect.
    std::string raw = RawExchange(server->port, "GET /secureviewer/" + token + "/4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw, "HTTP/1.1 302 Found\r\n"
                   "Content-Length: 0\r\n"
                   "Location: https://example.org/doc.pdf\r\n"
                   "Server: " + std::string(SERVER_IDENTIFICATION) + "\r\n"
                   "Connection: close\r\n"
                   "\r\n");
    // The unsafe targets give 404, with no Location and without the header smuggled in after the
    // CR LF.
    for (const char* item : {"/5", "/6"}) {
        SCOPED_TRACE(item);
        HttpReply reply = HttpRequest(Url(token + item));
        EXPECT_EQ(reply.status, 404);
        EXPECT_FALSE(reply.HasHeader("Set-Cookie"));
        EXPECT_FALSE(reply.HasHeader("Location"));
    }
}

// A second thread keeps clearing the store, renewing the token and re-adding the same item, while
// the main thread requests with the token it last read. A request may miss with 404 when the token
// changed in between. A 200, however, must carry the whole expected page and never a partial or
// foreign item.
TEST_F(SecureViewerTest, ReadsDoNotRaceWithTheViewerReplacingContent)
{
    const std::string content(4096, 'x');
    const std::string page = PlainPage(content);
    store->Clear();
    store->NewSessionToken();
    store->AddItem(0, Item(CONTENT_TEXT_PLAIN, content));
    std::atomic<bool> stop{false};
    std::thread viewer([&] {
        while (!stop) {
            store->Clear();
            store->NewSessionToken();
            store->AddItem(0, Item(CONTENT_TEXT_PLAIN, content));
        }
    });
    for (int i = 0; i < 100; ++i) {
        // The token is read before the request, so it may be stale by the time the request
        // arrives. This is why 404 is accepted.
        std::string current = store->GetSessionToken();
        HttpReply reply = HttpRequest(Url(current + "/0"));
        ASSERT_TRUE(reply.ok);
        if (reply.status == 200) {
            EXPECT_TRUE(reply.body == page) << "a torn or foreign item of " << reply.body.size() << " bytes";
        } else {
            EXPECT_EQ(reply.status, 404);
        }
    }
    // stop is atomic so the viewer loop sees it. The thread is joined before TearDown clears the
    // store.
    stop = true;
    viewer.join();
}

}  // namespace
