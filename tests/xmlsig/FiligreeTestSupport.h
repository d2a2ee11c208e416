// Shared helpers of filigree's tests: toolkit start-up once per process,
// captured log lines, files, and running the oracle tools with a deadline.
#pragma once

#include "tests/support/TestFiles.h"

#include <sys/types.h>

#include <string>
#include <vector>

#include "xmlsig/DomUtils.h"

namespace FiligreeTest {

// Lines the library logged since the last Clear(), by kind.
struct CapturedLog {
    std::vector<std::string> errors, messages, debug;
    void Clear() { errors.clear(), messages.clear(), debug.clear(); }
    bool HasError(const std::string& part) const;
};
CapturedLog& Log();

using testfiles::ReadFile;
using testfiles::WriteFile;
// A fresh private folder for one test.
std::string TempDir();
// Runs argv (no shell) with a deadline; stdout into out. The exit status, or -1.
int Run(const std::vector<std::string>& argv, std::string& out, int timeoutSeconds = 60);
bool HaveTool(const std::string& name);

// The loopback server tests/xmlsig/http_test_server.py, ended when the
// object goes; port() is 0 when it did not start.
class TestServer {
public:
    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

// Parses XML text with the library's parser; fails the test on error.
Filigree::SharedDocument Parse(const std::string& xml);

}  // namespace FiligreeTest
