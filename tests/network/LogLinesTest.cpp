// The log lines of the network subsystem that operators look for, each at
// its level: read back from the log file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "libs/logging/LibLogging.h"
#include "securityLayer/certnet/BkuConfig.h"
#include "securityLayer/certnet/HTTPClient.h"
#include "securityLayer/certnet/NetworkHooks.h"
#include "tests/network/NetTestSupport.h"
#include "tests/support/LogCapture.h"

namespace {

namespace fs = std::filesystem;

TEST(LogLines, TextsAtTheirLevels)
{
    // Nothing in this test listens on this loopback port, so the LDAP download below reaches no
    // server; the case checks only that the GetLdap debug line is written.
    const int closed = nettest::FreePort();
    struct Case {
        const char* name;
        std::function<void()> action;
        std::string text;
        const char* level;
    };
    // Three cases expect the same message: a truncated rules file on load, a truncated download on
    // save, and a well-formed download whose root element is not ServerRules.
    const Case cases[] = {
        {"rules file not well-formed",
         [] { BkuConfig().Load(nettest::WriteTemp("broken.xml", "<ServerRules Version='3'><Etsi132Blacklist>")); },
         "Konnte BkuConfig File nicht lesen --> keine Einstellungen", "MESSAGE"},
        {"rules download not well-formed",
         [] { BkuConfig().Save("<ServerRules Version='9'><Etsi", nettest::TempDir() + "/BkuConfig.xml"); },
         "Konnte BkuConfig File nicht lesen --> keine Einstellungen", "MESSAGE"},
        {"rules download of another root",
         [] { BkuConfig().Save("<Rules Version='9'/>", nettest::TempDir() + "/BkuConfig.xml"); },
         "Konnte BkuConfig File nicht lesen --> keine Einstellungen", "MESSAGE"},
        {"LDAP download",
         [closed] { UriDownloadNetworkFunction("ldap://127.0.0.1:" + std::to_string(closed) + "/cn=x?cACertificate"); },
         "HTTPClient::GetLdap", "DEBUG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets an emptied log folder, so the texts read back belong to this case's
        // action alone.
        const fs::path folder = nettest::TempDir() + "/logs";
        fs::remove_all(folder);
        fs::create_directories(folder);
        {
            // The capture lives in an inner block so it ends before its folder is removed again
            // below.
            testsupport::LogCapture log(folder.string());
            c.action();
            // written once, where the failure is
            const std::vector<std::string> texts = log.Texts(c.level);
            // Exactly one: a missing line and a line logged twice both fail, and the failure
            // message then prints every text of that level.
            EXPECT_EQ(std::count(texts.begin(), texts.end(), c.text), 1) << ::testing::PrintToString(texts);
        }
        fs::remove_all(folder);
    }
}

// The read loop's progress lines follow the transfer: each piece of the body
// as it is read, the last ask that finds nothing more, the five further asks
// of a body that never brought a byte, and the note on a missing length.
TEST(LogLines, ReadLoopFollowsTheTransfer)
{
    nettest::WebServer server;
    ASSERT_TRUE(server.Running());
    // A body with no bytes: the first zero-size query, then five retries counting down from 5 to
    // 1, each followed by another zero query, giving six availability lines and five retry lines.
    const std::vector<std::string> emptyBody = {
        "data available: 0", "not inital data, retrycount=5", "data available: 0", "not inital data, retrycount=4",
        "data available: 0", "not inital data, retrycount=3", "data available: 0", "not inital data, retrycount=2",
        "data available: 0", "not inital data, retrycount=1", "data available: 0"};
    struct Case {
        const char* path;
        std::string response;
        std::vector<std::string> debug;  // the read loop's lines, in order
        bool lengthMissing;
    };
    // The /continue entry replaces the server's built-in /continue answer with an interim 100
    // followed by a 404 without body, which yields the same lines as /empty; Get still returns
    // true for the 404.
    const Case cases[] = {
        {"/length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
         {"data available: 5", "data read: 5", "data available: 0"}, false},
        {"/empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", emptyBody, false},
        {"/no-length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello",
         {"data available: 5", "data read: 5", "data available: 0"}, true},
        {"/continue",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         emptyBody, false},
    };
    const fs::path folder = nettest::TempDir() + "/read-logs";
    fs::remove_all(folder);
    fs::create_directories(folder);
    testsupport::LogCapture log(folder.string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        server.ServeRaw(c.path, c.response);
        log.Mark();
        HTTPClient client;
        client.SetUrl(server.Url(c.path));
        std::string header;
        std::vector<unsigned char> body;
        ASSERT_TRUE(client.Get(header, body));
        std::vector<std::string> progress;
        // rfind with start 0 is a prefix test; the filter keeps the read loop's lines in logged
        // order, spelled exactly as the client writes them.
        for (const std::string& text : log.Texts("DEBUG"))
            if (text.rfind("data ", 0) == 0 || text.rfind("not inital data", 0) == 0)
                progress.push_back(text);
        EXPECT_EQ(progress, c.debug);
        // Both the MESSAGE and the ERROR line are expected only for /no-length, the one final
        // response without Content-Length.
        EXPECT_EQ(log.Has("MESSAGE", "error HttpQueryInfo HTTP_QUERY_CONTENT_LENGTH"), c.lengthMissing);
        EXPECT_EQ(log.Has("ERROR", "ERROR_HTTP_HEADER_NOT_FOUND"), c.lengthMissing);
    }
}

}  // namespace
