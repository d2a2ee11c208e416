// platform's limited child: the program runs with the limits, the
// environment, the descriptors and the signal handling given, and nothing of
// ours; whatever ends the run (its own end, the deadline, too much output,
// the caller's stop), the child is gone and reaped afterwards.
#include "platform/LimitedChild.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Deadline.h"

namespace {

using platform::ChildLimits;
using platform::ChildRun;
using platform::RunLimitedChild;

std::string Text(const std::vector<unsigned char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The value of a line "name...: value" of a /proc file's text.
std::string Field(const std::string& text, const std::string& name)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name, 0) == 0)
            return line.substr(name.size());
    return {};
}

// The first two words of a line of /proc/<pid>/limits after its name.
std::string SoftAndHard(const std::string& rest)
{
    std::istringstream words(rest);
    std::string soft, hard;
    words >> soft >> hard;
    return soft + " " + hard;
}

ChildLimits Limits()
{
    ChildLimits limits;
    limits.deadline = testsupport::Scaled(std::chrono::milliseconds(20000));
    return limits;
}

// No child of this process is left, running or unreaped.
bool NoChildLeft()
{
    return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace

TEST(LimitedChild, TheChildGetsItsInputAndOnlyWhatItIsGiven)
{
    // A descriptor of ours without close-on-exec, SIGPIPE ignored and SIGTERM
    // blocked: the child sees none of it.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ::sigaction(SIGPIPE, &ignore, &before);
    sigset_t term, mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &mask);

    ChildLimits limits = Limits();
    limits.addressSpaceBytes = 300u * 1024 * 1024;
    limits.processorSeconds = 7;
    const std::vector<unsigned char> input = {'a', 'b', '\0', 'c'};
    const ChildRun cat = RunLimitedChild("/bin/cat", {"cat"}, {}, input, limits);
    const ChildRun env = RunLimitedChild("/usr/bin/env", {"env"}, {"ONE=1", "TWO=zwei"}, {}, limits);
    const ChildRun fds = RunLimitedChild("/bin/ls", {"ls", "/proc/self/fd"}, {}, {}, limits);
    const ChildRun status = RunLimitedChild("/bin/cat", {"cat", "/proc/self/status", "/proc/self/limits"}, {}, {}, limits);
    const ChildRun stat = RunLimitedChild("/bin/cat", {"cat", "/proc/self/stat"}, {}, {}, limits);
    const ChildRun folder = RunLimitedChild("/bin/pwd", {"pwd"}, {}, {}, limits);

    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::sigaction(SIGPIPE, &before, nullptr);
    ::close(leaked);

    EXPECT_EQ(cat.end, ChildRun::End::Exited);
    EXPECT_EQ(cat.exitCode, 0);
    EXPECT_EQ(cat.output, input);
    EXPECT_EQ(Text(env.output), "ONE=1\nTWO=zwei\n");
    // ls's own descriptor for the folder is the only one past 2.
    EXPECT_EQ(Text(fds.output), "0\n1\n2\n3\n");
    const std::string text = Text(status.output);
    EXPECT_EQ(Field(text, "SigBlk:\t"), "0000000000000000");
    EXPECT_EQ(Field(text, "SigIgn:\t"), "0000000000000000");
    EXPECT_EQ(SoftAndHard(Field(text, "Max address space")), "314572800 314572800") << text;
    EXPECT_EQ(SoftAndHard(Field(text, "Max cpu time")), "7 8") << text;
    EXPECT_EQ(SoftAndHard(Field(text, "Max core file size")), "0 0") << text;
    EXPECT_EQ(SoftAndHard(Field(text, "Max processes")), "0 0") << text;
    EXPECT_EQ(SoftAndHard(Field(text, "Max file size")), "0 0") << text;
    EXPECT_EQ(Field(text, "NoNewPrivs:\t"), "1") << text;
    // It leads a process group of its own (its id is the group's) and runs
    // in the root folder.
    std::istringstream fields(Text(stat.output));
    std::string pid, name, state, parent, group;
    fields >> pid >> name >> state >> parent >> group;
    EXPECT_EQ(group, pid) << Text(stat.output);
    EXPECT_EQ(Text(folder.output), "/\n");
    EXPECT_TRUE(NoChildLeft());
}

// A process the child starts (where its user may start one at all) ends
// with the run.
TEST(LimitedChild, AProcessTheChildStartsEndsWithTheRun)
{
    const ChildRun run = RunLimitedChild("/bin/sh", {"sh", "-c", "sleep 1000 </dev/null >/dev/null 2>&1 & echo $!"}, {},
                                         {}, Limits());
    ASSERT_EQ(run.end, ChildRun::End::Exited);
    const std::string started = Text(run.output);
    if (started.empty())
        GTEST_SKIP() << "the kernel refused the process (RLIMIT_NPROC)";
    const std::string stat = "/proc/" + started.substr(0, started.find('\n')) + "/stat";
    // Gone, or ended and waiting for its new parent to reap it.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&stat] {
            std::ifstream in(stat);
            std::string pid, name, state;
            return !(in >> pid >> name >> state) || state == "Z";
        },
        std::chrono::milliseconds(10000)));
}

TEST(LimitedChild, EveryWayARunEndsLeavesNoChild)
{
    ChildLimits quick = Limits();
    quick.deadline = std::chrono::milliseconds(100);
    ChildLimits smallOutput = Limits();
    smallOutput.maxOutputBytes = 1000;
    ChildLimits oneSecond = Limits();
    oneSecond.processorSeconds = 1;
    int steps = 0;
    const auto stopAtOnce = [&steps] { return ++steps < 3; };

    const struct {
        const char* name;
        std::string program;
        std::vector<std::string> argv;
        ChildLimits limits;
        std::function<bool()> waitStep;
        ChildRun::End end;
    } cases[] = {
        {"deadline", "/bin/sleep", {"sleep", "1000"}, quick, {}, ChildRun::End::DeadlinePassed},
        {"stopped by the caller", "/bin/sleep", {"sleep", "1000"}, Limits(), stopAtOnce, ChildRun::End::Stopped},
        {"too much output", "/usr/bin/yes", {"yes"}, smallOutput, {}, ChildRun::End::OutputTooLarge},
        {"processor time", "/usr/bin/sha256sum", {"sha256sum", "/dev/zero"}, oneSecond, {},
         ChildRun::End::ProcessorTimeUsed},
        {"own end", "/bin/false", {"false"}, Limits(), {}, ChildRun::End::Exited},
        {"no such program", "/nonexistent/program", {"program"}, Limits(), {}, ChildRun::End::NotStarted},
        {"relative path", "cat", {"cat"}, Limits(), {}, ChildRun::End::NotStarted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildRun run = RunLimitedChild(c.program, c.argv, {}, {}, c.limits, c.waitStep);
        EXPECT_EQ(run.end, c.end) << run.error;
        EXPECT_TRUE(NoChildLeft());
    }
    EXPECT_EQ(steps, 3);
}
