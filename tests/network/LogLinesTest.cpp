// The log lines of the network subsystem that operators look for, each at
// its level: read back from the log file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "libs/logging/LibLogging.h"
#include "securityLayer/certnet/BkuConfig.h"
#include "securityLayer/certnet/NetworkHooks.h"
#include "tests/network/NetTestSupport.h"

namespace {

namespace fs = std::filesystem;

// The lines the default logger wrote while action ran, at every level.
std::vector<std::string> LoggedLines(const std::function<void()>& action)
{
    const fs::path folder = nettest::TempDir() + "/logs";
    fs::remove_all(folder);
    fs::create_directories(folder);
    Logger* log = Logger::getHandle();
    log->Open((folder / "tessera.log").string());
    log->enabled = true;
    log->level = 4;
    action();
    log->Destroy();
    std::vector<std::string> lines;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    fs::remove_all(folder);
    return lines;
}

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
        const std::vector<std::string> lines = LoggedLines(c.action);
        const std::string ending = ": " + c.text;
        std::string found;
        for (const std::string& line : lines)
            if (line.size() >= ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
                found = line;
        ASSERT_FALSE(found.empty()) << ::testing::PrintToString(lines);
        // "<date> <time>" then the level, right-aligned in 13 columns.
        std::istringstream fields(found);
        std::string date, time, level;
        fields >> date >> time >> level;
        if (!level.empty() && level.back() == ':')
            level.pop_back();
        EXPECT_EQ(level, c.level) << found;
    }
}

}  // namespace
