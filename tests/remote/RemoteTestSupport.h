// Helpers of the remote card session tests: the scripted HTTPS command server
// (qbif_server.py) started for one scenario, or playing one scenario after the
// other, and what it recorded.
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
    // What was posted since the scenario began.
    std::vector<Posted> Posts() const;
    // Plays scenario from its first round, recorded afresh, on the same port:
    // for the next session once the last one has ended (it has no exchange
    // under way). False when the server did not take it within the scaled
    // start-up limit.
    bool Play(const std::string& scenario);

private:
    // A line the server printed, "" when none came within the scaled limit.
    std::string ReadLine();

    int pid = -1;
    int port = -1;
    int toServer = -1;    // the server's standard input
    int fromServer = -1;  // its standard output
    std::string base;
    std::string records;
    std::string pending;  // what the server printed past the last line read
};

}  // namespace remotetest
