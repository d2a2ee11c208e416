// The log lines of the network subsystem that operators look for, each at
// its level: read back from the log file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "libs/logging/LibLogging.h"
#include "securityLayer/certnet/BkuConfig.h"
#include "securityLayer/certnet/NetworkHooks.h"
#include "tests/network/NetTestSupport.h"
#include "tests/support/LogCapture.h"

namespace {

namespace fs = std::filesystem;

TEST(LogLines, TextsAtTheirLevels)
{
    const int closed = nettest::FreePort();
    struct Case {
        const char* name;
        std::function<void()> action;
        std::string text;
        const char* level;
    };
    const Case cases[] = {
        {"rules file not well-formed",
         [] { BkuConfig().Load(nettest::WriteTemp("broken.xml", "<ServerRules Version='3'><Etsi132Blacklist>")); },
         "Konnte BkuConfig File nicht lesen --> keine Einstellungen", "MESSAGE"},
        {"rules download not well-formed",
         [] { BkuConfig().Save("<ServerRules Version='9'><Etsi", nettest::TempDir() + "/BkuConfig.xml"); },
         "Konnte BkuConfig File nicht lesen --> keine Einstellungen", "MESSAGE"},
        {"LDAP download",
         [closed] { UriDownloadNetworkFunction("ldap://127.0.0.1:" + std::to_string(closed) + "/cn=x?cACertificate"); },
         "HTTPClient::GetLdap", "DEBUG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = nettest::TempDir() + "/logs";
        fs::remove_all(folder);
        fs::create_directories(folder);
        {
            testsupport::LogCapture log(folder.string());
            c.action();
            EXPECT_TRUE(log.Has(c.level, c.text)) << ::testing::PrintToString(log.Texts(c.level));
        }
        fs::remove_all(folder);
    }
}

}  // namespace
