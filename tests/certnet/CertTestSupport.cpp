/*
 * Builds and serves the shared state of the certificate tests: a test PKI made once per process, a
 * library clock that stands still, captured log lines, and helpers that fork child processes and
 * wait on them with deadlines. TestPki runs testpki.py through RunCommand, then installs the log
 * hooks, sets the clock and fills the store, so the first PkiPath or LoadCert call of a run sets
 * all of it up. The clock values, log lines and PKI pointer are file-local globals shared by every
 * test in the process. ServerProcess and Slapd start servers as children and report success only
 * once the kernel's TCP tables show their port listening.
 */
#include "tests/certnet/CertTestSupport.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/slcertificatestore/slCertificateStore.h"
#include "tests/support/Deadline.h"
#include "tests/support/FixedPorts.h"

namespace certtest {

namespace {

// Seconds added to g_base; the clock the library reads is their sum.
int64_t g_offset = 0;
// Wall-clock seconds read at the first setting within the current test.
int64_t g_base = 0;
// The test whose first setting read the wall clock (null: none yet, or the
// setting came from outside a test).
const ::testing::TestInfo* g_baseTest = nullptr;
// Needed because a base read outside any test also leaves g_baseTest null, which cannot tell "none
// yet" from "taken outside a test".
bool g_baseTaken = false;
// Lines accumulate over the whole run unless a caller clears them through LogLines, so Logged can
// also match lines from earlier tests.
std::vector<std::string> g_lines;

// The test clock stands still between two settings, and its base is read
// once per test: a window measured from one setting to the next is exactly
// the offsets' difference, however long the code in between took.
int64_t TestClock() { return g_base + g_offset; }
// Targets for slCertSetLogHooks; the prefix keeps the level, so a test can match the level
// together with the text.
void LogE(const char* t) { g_lines.push_back(std::string("E: ") + t); }
void LogM(const char* t) { g_lines.push_back(std::string("M: ") + t); }
void LogD(const char* t) { g_lines.push_back(std::string("D: ") + t); }

// Created by the first TestPki call and kept for the rest of the process.
Pki* g_pki = nullptr;

}  // namespace

// Within one test, SetClockOffset(0) and then SetClockOffset(3600) give the library base and
// base+3600. A call from a different test, or the very first call, reads a new base. TestClock is
// handed to the library on every call, so the first setting also installs it.
void SetClockOffset(int64_t seconds)
{
    // Null while no test runs, e.g. in Servers::SetUpTestSuite via TestPki; the first SetUp of a
    // test then takes a new base.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!g_baseTaken || test != g_baseTest) {
        g_base = static_cast<int64_t>(std::time(nullptr));
        g_baseTest = test;
        g_baseTaken = true;
    }
    g_offset = seconds;
    Quillon::slCertSetClock(TestClock);
}

int64_t ClockOffset() { return g_offset; }

int64_t ClockBase() { return g_base; }

std::vector<std::string>& LogLines() { return g_lines; }

// Substring search over whole lines, prefix included, so "E: " plus a text also pins the level.
bool Logged(const std::string& text)
{
    for (const std::string& line : g_lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

int FreePort()
{
    return testsupport::FreeLoopbackPort();
}

namespace {

// Whether a socket listens on port, read from the kernel's tables (no probe
// connection: some servers take a probe for a client and wait on it).
bool Listening(int port)
{
    // /proc/net lists the local port as a colon and four upper-case hex digits; port 8080, for
    // example, becomes ":1F90".
    char hexPort[8];
    std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
    // Both tables are read because the server may listen on an IPv4 or an IPv6 socket.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // Fields are slot, local address, remote address and state, and state 0A is LISTEN.
            // The size check keeps compare inside the string before the last five characters are
            // matched.
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, hexPort) == 0)
                return true;
        }
    }
    return false;
}

}  // namespace

bool WaitListening(int port, int timeoutSeconds)
{
    return testsupport::WaitUntil([port] { return Listening(port); }, std::chrono::seconds(timeoutSeconds));
}

// The child writes stdout and stderr into one temporary file, which is read back after the child
// ends. A child still running at the deadline is killed and reaped, and the result is -1. A death
// by signal also gives -1, and a failed exec gives exit status 127.
int RunCommand(const std::vector<std::string>& argv, std::string* output, int timeoutSeconds)
{
    char path[] = "/tmp/certtest-outXXXXXX";
    const int outFd = mkstemp(path);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, 1);
        dup2(outFd, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit skips the atexit handlers and stdio buffers copied from the test process, such as
        // TestPki's directory cleanup.
        _exit(127);
    }
    // Stays -1 after a kill, so the return expression yields -1.
    int status = -1;
    if (!testsupport::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                std::chrono::seconds(timeoutSeconds))) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        status = -1;
    }
    close(outFd);
    if (output != nullptr)
        *output = ReadFile(path);
    unlink(path);
    return (status >= 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

// Any earlier child is stopped first, so one object holds at most one server. The child's standard
// streams go to /dev/null. Success needs both a forked child and its port listening within
// timeoutSeconds. A start that times out leaves m_pid set, so Stop or the destructor still ends
// that child.
bool ServerProcess::Start(const std::vector<std::string>& argv, int port, int timeoutSeconds)
{
    Stop();
    m_pid = fork();
    if (m_pid == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return m_pid > 0 && WaitListening(port, timeoutSeconds);
}

// Sends SIGTERM and allows five seconds before SIGKILL; the blocking waitpid after the kill reaps
// the child. Resetting m_pid makes a second call, such as the one from the destructor, return at
// once.
void ServerProcess::Stop()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status = 0;
    // waitpid gives the pid once the child is reaped and -1 on error; either one ends the wait.
    if (!testsupport::WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) != 0; }, std::chrono::seconds(5))) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
}

// Later calls return the object built by the first. The first call puts everything under one
// mkdtemp directory that is removed at exit. Ports are picked before the script runs because the
// URLs passed to it contain them.
const Pki& TestPki()
{
    if (g_pki != nullptr)
        return *g_pki;
    // Assigned before FillStore runs, because FillStore loads files through PkiPath. PkiPath calls
    // TestPki again, and that call must return this object instead of recursing.
    g_pki = new Pki();
    char tmpl[] = "/tmp/certtest-pkiXXXXXX";
    const std::string root = mkdtemp(tmpl);
    // The atexit lambda cannot capture anything, so a static string carries the path to it.
    static std::string s_root;
    s_root = root;
    std::atexit([] { std::filesystem::remove_all(s_root); });
    g_pki->dir = root + "/pki";
    g_pki->servedDir = root + "/www";
    mkdir(g_pki->servedDir.c_str(), 0755);
    mkdir((g_pki->servedDir + "/crl").c_str(), 0755);
    g_pki->ocspPort = FreePort();
    g_pki->httpPort = FreePort();
    g_pki->ldapPort = FreePort();
    g_pki->ocspUrl = "http://127.0.0.1:" + std::to_string(g_pki->ocspPort) + "/";
    g_pki->crlUrl = "http://127.0.0.1:" + std::to_string(g_pki->httpPort) + "/crl/inter.crl";
    g_pki->crlUrl2 = "http://127.0.0.1:" + std::to_string(g_pki->httpPort) + "/crl/missing.crl";
    std::string output;
    // Key generation gets up to 240 seconds. A failure throws with the script's output, so the
    // cause shows once instead of as missing files in every test.
    const int rc = RunCommand({"python3", std::string(TESSERA_SOURCE_DIR) + "/tests/certnet/testpki.py", g_pki->dir,
                               g_pki->ocspUrl, g_pki->crlUrl, g_pki->crlUrl2},
                              &output, 240);
    if (rc != 0)
        throw std::runtime_error("testpki.py failed: " + output);
    Quillon::slCertSetLogHooks(LogE, LogM, LogD);
    // Sets the first clock base and installs the clock before any certificate is loaded into the
    // store.
    SetClockOffset(0);
    FillStore();
    return *g_pki;
}

// A store that already holds certificates is left as it is, so repeated calls add no duplicates.
void FillStore()
{
    Quillon::slCertificateStore* store = Quillon::slCertificateStore::getHandle();
    if (store->Count() > 0)
        return;
    for (const char* name : {"root", "inter", "responder", "other", "dated", "oldinter", "cyc_x", "cyc_y"})
        store->AddCertificate(LoadCert(name));
}

std::string PkiPath(const std::string& name) { return TestPki().dir + "/" + name; }

// Names are relative to the PKI directory; for example, "inter" loads <dir>/inter.
Quillon::slCertificate LoadCert(const std::string& name)
{
    Quillon::slCertificate certificate;
    certificate.LoadPEMFile(PkiPath(name));
    return certificate;
}

// Writes a slapd.conf for an mdb database in dir/db with the suffix and root credentials that Add
// binds with. -d 0 keeps slapd in the foreground, so the ServerProcess child is slapd itself and
// Stop signals it.
bool Slapd::Start(int port, const std::string& dir)
{
    std::filesystem::create_directories(dir + "/db");
    WriteFile(dir + "/slapd.conf",
              "include /etc/ldap/schema/core.schema\n"
              "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
              "sockbuf_max_incoming_auth 104857600\n"
              "pidfile " + dir + "/slapd.pid\n"
              "database mdb\nmaxsize 268435456\nsuffix \"dc=test\"\n"
              "rootdn \"cn=admin,dc=test\"\nrootpw secret\n"
              "directory " + dir + "/db\n");
    // url has no trailing slash; -h gets one appended, and tests add "/<dn>?<attributes>" to url
    // themselves.
    url = "ldap://127.0.0.1:" + std::to_string(port);
    return process.Start({"slapd", "-f", dir + "/slapd.conf", "-h", url + "/", "-d", "0"}, port);
}

// The LDIF passes through a file in dir and is added with a simple bind (-x) as the root DN. On
// failure, ldapadd's output goes to stderr, because RunCommand only collects it.
bool Slapd::Add(const std::string& ldif, const std::string& dir)
{
    WriteFile(dir + "/add.ldif", ldif);
    std::string out;
    const bool ok = RunCommand({"ldapadd", "-x", "-H", url, "-D", "cn=admin,dc=test", "-w", "secret", "-f",
                                dir + "/add.ldif"},
                               &out, 120) == 0;
    if (!ok)
        std::fprintf(stderr, "ldapadd failed: %s\n", out.c_str());
    return ok;
}

// Looks only at whether /usr/sbin/slapd is executable.
bool HaveSlapd() { return access("/usr/sbin/slapd", X_OK) == 0; }

}  // namespace certtest
