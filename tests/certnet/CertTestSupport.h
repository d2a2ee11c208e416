// Shared fixture of the certificate tests: a test PKI generated once per run
// by testpki.py (openssl), ports for the loopback servers, a store filled
// with the trusted CAs, a movable library clock, captured log lines, and a
// helper that runs a server process with a deadline.
#pragma once

#include "tests/support/TestFiles.h"

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "libs/slcertificate/slCertificate.h"

namespace certtest {

struct Pki {
    std::string dir;       // the generated files
    int ocspPort = 0;      // openssl ocsp responder
    int httpPort = 0;      // python http.server for CRLs
    int ldapPort = 0;      // slapd
    std::string ocspUrl;   // AIA of the leaves
    std::string crlUrl;    // first CDP (served file crl/inter.crl)
    std::string crlUrl2;   // second CDP of twodp (never served)
    std::string servedDir; // root folder of the http server
};

// Generated on first use; the store is filled with root, inter, responder,
// other, dated, oldinter, cyc_x and cyc_y.
const Pki& TestPki();
void FillStore();

std::string PkiPath(const std::string& name);
Quillon::slCertificate LoadCert(const std::string& name);
using testfiles::ReadFile;
using testfiles::WriteFile;

// Library clock: a base plus an offset (seconds); it stands still between
// two settings. The base is the wall clock at the first setting of each test,
// so later settings in the same test move only the offset.
void SetClockOffset(int64_t seconds);
int64_t ClockOffset();
int64_t ClockBase();

// Log lines of the library hooks ("E: ", "M: ", "D: " + text).
std::vector<std::string>& LogLines();
bool Logged(const std::string& text);

// Runs argv, returns the exit status and collects stdout+stderr.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr, int timeoutSeconds = 60);

// A server process started by a test; stopped (SIGTERM, then SIGKILL) on
// destruction.
class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() { Stop(); }
    bool Start(const std::vector<std::string>& argv, int port, int timeoutSeconds = 20);
    void Stop();
    bool Running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

// slapd on a loopback port with an empty "dc=test" database in dir (root
// "cn=admin,dc=test", password "secret"); Add loads an LDIF with ldapadd.
class Slapd {
public:
    bool Start(int port, const std::string& dir);
    bool Add(const std::string& ldif, const std::string& dir);
    ServerProcess process;
    std::string url;
};
// Whether slapd is installed (scripts/setup installs it).
bool HaveSlapd();

int FreePort();
bool WaitListening(int port, int timeoutSeconds);

}  // namespace certtest
