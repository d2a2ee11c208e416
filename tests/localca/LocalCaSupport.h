// Helpers of the local-CA tests: shell commands with their output, files,
// and certificate sets made with openssl's command line.
#pragma once

#include <string>
#include <vector>

namespace localca {

// Runs a shell command; its standard output (and error when withErrors)
// goes to output. Returns the exit code (-1 when it could not be run).
int Shell(const std::string& command, std::string* output = nullptr, bool withErrors = true);
std::string Quote(const std::string& text);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
unsigned FileMode(const std::string& path);

// A certificate set in the form tessera keeps, made with openssl (RSA 2048)
// into folder: the six files; days of validity, digest and organizational
// unit of the server certificate as given. The CA key stays in folder/ca.key.
struct SetOptions {
    int days = 7320;
    std::string digest = "sha256";
    std::string unit = "BKU Zertifikat V7";
};
bool MakeCertificateSet(const std::string& folder, const SetOptions& options = {});

// A free TCP port on 127.0.0.1 (bound once and released).
int FreeLoopbackPort();

// A program started by a test, killed and reaped when the object ends.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Starts argv and waits (at most timeoutMs) until port accepts connections.
    bool Start(const std::vector<std::string>& argv, int port, int timeoutMs = 20000);

private:
    int pid = 0;
};

}  // namespace localca
