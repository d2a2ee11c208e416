/*
 * Starts the toolkit once per test process through a gtest global environment, registering logging
 * callbacks first so that every line the library logs lands in one static CapturedLog. Tests clear
 * that log, call the library and then search its errors. Run forks a child with stdout on a
 * non-blocking pipe and polls it against a deadline, and HaveTool builds on it. TestServer starts
 * a Python helper, reads its port from its first output line and stops it by closing its input.
 * Parse wraps the library's parser and records a test failure on error.
 */
#include "tests/xmlsig/FiligreeTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/Deadline.h"
#include "xmlsig/filigree.h"

namespace FiligreeTest {

namespace {

// Each callback appends to the shared log; nothing removes lines except Clear.
void OnError(const char* text) { Log().errors.emplace_back(text); }
void OnMessage(const char* text) { Log().messages.emplace_back(text); }
void OnDebug(const char* text) { Log().debug.emplace_back(text); }

class ToolkitEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Callbacks are set before Initialize so lines logged during start-up are captured too.
        XMLDSIG2_InitLoggingWithCallbacks(OnError, OnMessage, OnDebug);
        ASSERT_EQ(XMLDSIG2_Initialize(), 0);
    }
    void TearDown() override { XMLDSIG2_Deinitialize(); }
};

// gtest takes ownership of the environment and runs its SetUp before the first test and TearDown
// after the last.
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

}  // namespace

CapturedLog& Log()
{
    // A function-local static is constructed on first use, so it exists whenever a callback first
    // fires.
    static CapturedLog log;
    return log;
}

// Substring match over error lines only; messages and debug lines are not searched.
bool CapturedLog::HasError(const std::string& part) const
{
    for (const std::string& line : errors)
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

std::string TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "filigree-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place; on failure the result is an empty string, and the
    // folder is never removed here.
    char* made = mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
}

int Run(const std::vector<std::string>& argv, std::string& out, int timeoutSeconds)
{
    out.clear();
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // In the child stdout goes to the pipe and stderr to /dev/null; exit code 127 reports an
        // exec that failed.
        dup2(pipeFds[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        close(pipeFds[0]);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipeFds[1]);
    // Non-blocking reads let the loop check the child's exit and the deadline without hanging on
    // an empty pipe.
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    const testsupport::Deadline deadline{std::chrono::seconds(timeoutSeconds)};
    int status = 0;
    bool exited = false;
    char buffer[65536];
    while (true) {
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, n);
        if (!exited && waitpid(pid, &status, WNOHANG) == pid)
            exited = true;
        // A read of 0 after the child has exited means end of file.
        if (exited && n == 0)
            break;
        if (exited && n < 0 && errno != EAGAIN)
            break;
        // On timeout the child is killed and reaped, and -1 is returned regardless of its output.
        if (deadline.Passed()) {
            kill(pid, SIGKILL);
            if (!exited)
                waitpid(pid, &status, 0);
            close(pipeFds[0]);
            return -1;
        }
        // Exited but the pipe is not at end of file: read once more and stop rather than wait.
        if (exited) {
            // drain what is left
            while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
                out.append(buffer, n);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(pipeFds[0]);
    // A death by signal, or a reaped status never obtained, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveTool(const std::string& name)
{
    std::string out;
    // The shell's own "command -v" lookup exits with 0 only when the name is found.
    return Run({"sh", "-c", "command -v " + name}, out, 10) == 0;
}

TestServer::TestServer()
{
    const std::string script = std::string(TESSERA_SOURCE_DIR) + "/tests/xmlsig/http_test_server.py";
    int in[2], out[2];
    // If a pipe cannot be made the server is never started, pid_ stays -1 and port() is 0.
    if (pipe(in) || pipe(out))
        return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execl("/usr/bin/python3", "python3", script.c_str(), nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    pollfd p{out[0], POLLIN, 0};
    std::string line;
    char c;
    const int waitMs = static_cast<int>(testsupport::Scaled(std::chrono::seconds(30)).count());
    // Reads one byte at a time until a newline; each byte may wait up to the scaled 30 seconds.
    while (poll(&p, 1, waitMs) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(out[0]);
    // atoi gives 0 when no digits arrived, which is how a failed start shows through port().
    port_ = std::atoi(line.c_str());
}

TestServer::~TestServer()
{
    // Closing the server's input tells it to end; it gets 5 seconds before SIGKILL, and is reaped
    // either way.
    if (stdin_ >= 0)
        close(stdin_);
    if (pid_ > 0) {
        // The server ends when its input closes; one that does not is killed.
        const bool ended = testsupport::WaitUntil([this] { return waitpid(pid_, nullptr, WNOHANG) != 0; },
                                                  std::chrono::seconds(5));
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
}

Filigree::SharedDocument Parse(const std::string& xml)
{
    std::string error;
    Filigree::SharedDocument document = Filigree::ParseDocument(xml, error);
    // EXPECT rather than ASSERT, so the caller still gets the null document and must check it.
    EXPECT_TRUE(document) << error;
    return document;
}

}  // namespace FiligreeTest
