// Helpers of the local-CA tests: shell commands with their output, files,
// and certificate sets made with openssl's command line.
#pragma once

#include <string>
#include <vector>

#include <openssl/evp.h>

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

// A key maker for tests that make many certificate sets: an ECDSA P-256 key,
// made in well under a millisecond (the program's 4096-bit RSA keys take
// seconds each on a loaded machine).
EVP_PKEY* QuickKey();
// Hands QuickKey to the local CA while it lives; restores the program's own
// key maker when it ends.
struct QuickKeys {
    QuickKeys();
    ~QuickKeys();
    QuickKeys(const QuickKeys&) = delete;
    QuickKeys& operator=(const QuickKeys&) = delete;
};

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
