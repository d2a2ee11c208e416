// Helpers of the remote card session tests: the scripted HTTPS command server
// (qbif_server.py) started for one scenario, and what it recorded.
#pragma once

#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace remotetest {

// One POST the command server received.
struct Posted {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string Header(const std::string& name) const;  // first match ignoring case
};

class ScriptedServer {
public:
    // scenario: the JSON list of rounds (see qbif_server.py); pkiDir holds the
    // test CA ("ca.pem"), made on first use.
    ScriptedServer(const std::string& scenario, const std::string& pkiDir);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    bool Running() const { return port > 0; }
    int Port() const { return port; }
    std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const;
    std::vector<Posted> Posts() const;

private:
    int pid = -1;
    int port = -1;
    std::string records;
};

}  // namespace remotetest
