/*
 * Helpers for remote tests: Posted finds a recorded header by name, ignoring case, and
 * ScriptedServer runs a Python scripted HTTPS server as a child process that it talks to over two
 * pipes. The constructor writes the scenario and an empty records file under pkiDir, forks python3
 * with "--play" and reads the "PORT n" line the child prints. Play then sends "PLAY scenario
 * records" for a further scenario and waits for "PLAYING". Posts reads the current records file
 * back, one JSON object per line, and the destructor closes both pipes and terminates and reaps
 * the child.
 */
#include "tests/remote/RemoteTestSupport.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "libs/common/StringHelpers.h"
#include "tests/support/Deadline.h"

namespace remotetest {

namespace {
// Shared by every ScriptedServer in the process, so each constructor and each Play call gets file
// names no other call uses.
int counter = 0;
}

std::string Posted::Header(const std::string& name) const
{
    for (const auto& header : headers)
        if (StrCompareNoCase(header.first, name, 0) == 0) return header.second;
    return "";
}

ScriptedServer::ScriptedServer(const std::string& scenario, const std::string& pkiDir)
{
    // For example, the first server in process 4242 gets the stem pkiDir + "/run4242_1".
    base = pkiDir + "/run" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    const std::string scenarioFile = base + ".scenario.json";
    records = base + ".records.jsonl";
    std::ofstream(scenarioFile) << scenario;
    std::ofstream(records).flush();
    int out[2];
    int in[2];
    // If a pipe cannot be made, the constructor returns without forking, so there is no child and
    // no port.
    if (pipe(out) != 0) return;
    if (pipe(in) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    pid = fork();
    // In the child, stdout goes into the out pipe and stdin comes from the in pipe; all four
    // original ends are then closed, so each side sees end of file once the other closes.
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(in[0], 0);
        close(out[0]);
        close(out[1]);
        close(in[0]);
        close(in[1]);
        const std::string script = std::string(TESSERA_SOURCE_DIR) + "/tests/remote/qbif_server.py";
        execlp("python3", "python3", script.c_str(), pkiDir.c_str(), scenarioFile.c_str(), records.c_str(), "--play",
               static_cast<char*>(nullptr));
        // Reached only when python3 cannot be executed; _exit ends the child without running the
        // parent's exit handlers.
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    fromServer = out[0];
    toServer = in[1];
    // On a failed fork the pipe ends are already arranged for the destructor to close, but no port
    // is read.
    if (pid < 0) return;
    const std::string line = ReadLine();
    // The port stays unset if the first line is not "PORT n", for example when the child died or
    // timed out.
    if (line.rfind("PORT ", 0) == 0) port = std::stoi(line.substr(5));
}

ScriptedServer::~ScriptedServer()
{
    if (toServer >= 0) close(toServer);
    if (fromServer >= 0) close(fromServer);
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

std::string ScriptedServer::ReadLine()
{
    // Within the (scaled) start-up limit.
    const testsupport::Deadline deadline(std::chrono::seconds(30));
    // Reads in 64-byte chunks until a newline is buffered, the child closes or fails, or the
    // deadline passes; poll wakes every 200 ms so the deadline is rechecked. Bytes after the
    // newline stay in pending for the next call.
    while (pending.find('\n') == std::string::npos && !deadline.Passed()) {
        pollfd p{fromServer, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buffer[64];
        ssize_t n = read(fromServer, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
    }
    const size_t end = pending.find('\n');
    if (end == std::string::npos) return "";
    std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    return line;
}

bool ScriptedServer::Play(const std::string& scenario)
{
    // Refuses when the child has already exited (waitpid with WNOHANG returns its pid) or waitpid
    // fails.
    if (!Running() || waitpid(pid, nullptr, WNOHANG) != 0) return false;
    const std::string stem = base + "_" + std::to_string(++counter);
    const std::string scenarioFile = stem + ".scenario.json";
    // records now names the new file, so Posts sees only this scenario's posts.
    records = stem + ".records.jsonl";
    std::ofstream(scenarioFile) << scenario;
    std::ofstream(records).flush();
    const std::string command = "PLAY " + scenarioFile + " " + records + "\n";
    if (write(toServer, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return false;
    return ReadLine() == "PLAYING";
}

std::string ScriptedServer::Url(const std::string& path, const std::string& host) const
{
    return "https://" + host + ":" + std::to_string(port) + path;
}

std::vector<Posted> ScriptedServer::Posts() const
{
    std::vector<Posted> posts;
    std::ifstream in(records);
    std::string line;
    while (std::getline(in, line)) {
        rapidjson::Document d;
        d.Parse(line.c_str());
        if (d.HasParseError() || !d.IsObject()) continue;
        Posted p;
        p.path = d["path"].GetString();
        p.body = d["body"].GetString();
        // Each header is a two-element array holding the name and then the value.
        for (const auto& h : d["headers"].GetArray()) p.headers.emplace_back(h[0].GetString(), h[1].GetString());
        posts.push_back(std::move(p));
    }
    return posts;
}

}  // namespace remotetest
