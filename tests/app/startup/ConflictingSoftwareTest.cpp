// The check for other citizen-card software against real processes, and the
// process enumeration it relies on.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "securityLayer/app/Startup.h"
#include "tests/support/Deadline.h"
#include "tests/support/DialogDriver.h"
#include "tests/support/PrivateEnvironment.h"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace {

// A copy of /bin/sleep under another program name, running while the object lives.
class RunningProgram {
public:
    // Each instance uses its own numbered folder, so several copies can coexist; the copy is made
    // executable by its owner and runs sleep 60, which outlasts the test.
    explicit RunningProgram(const std::string& programName)
    {
        dir = testsupport::Root() + "/bin-" + std::to_string(counter++);
        std::filesystem::create_directories(dir);
        path = dir + "/" + programName;
        std::filesystem::copy_file("/bin/sleep", path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        char* argv[] = {path.data(), const_cast<char*>("60"), nullptr};
        EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
        // Wait until the exec has happened, so /proc shows the new program.
        testsupport::WaitUntil([&] { return ProcessProgramName(pid) == programName; }, std::chrono::seconds(10));
        // If the wait timed out, this reports that the program never started instead of letting a
        // later check fail with no hint.
        EXPECT_EQ(ProcessProgramName(pid), programName) << "the program did not start";
    }
    ~RunningProgram()
    {
        // SIGKILL followed by waitpid reaps the child so no zombie keeps the pid; remove_all with
        // an error_code does not throw from the destructor.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    pid_t pid = 0;
    std::string path;

private:
    std::string dir;
    static inline int counter = 0;
};

// Builds a made-up process list with pids from 100 upward, one per name, to test matching without
// real processes.
std::vector<ProcessEntry> Named(std::initializer_list<const char*> names)
{
    std::vector<ProcessEntry> list;
    pid_t pid = 100;
    for (const char* name : names)
        list.push_back({pid++, name});
    return list;
}

}  // namespace

TEST(ConflictingSoftware, MatchesProgramNamesExactlyAndWithCase)
{
    struct Case {
        std::vector<ProcessEntry> processes;
        int expected;
    };
    // The result is a number per known program (0 and 1 here) or -1; names match only in full and
    // with the same case, and the first listed process that matches decides.
    const Case cases[] = {
        {Named({"bash", "SecurityLayer.exe"}), 0},
        {Named({"hotSign.exe"}), 1},
        {Named({"hotsign.exe", "HOTSIGN.EXE", "securitylayer.exe", "SecurityLayer.EXE"}), -1},
        {Named({"hotSign.exe.bak", "SecurityLayer", "xhotSign.exe", ""}), -1},
        // the first running process that matches decides
        {Named({"hotSign.exe", "SecurityLayer.exe"}), 1},
        {Named({}), -1},
    };
    for (const Case& c : cases) {
        std::string names;
        for (const auto& p : c.processes)
            names += p.programName + ",";
        EXPECT_EQ(FindConflictingProgram(c.processes), c.expected) << names;
    }
}

TEST(ConflictingSoftware, RunningProgramShowsTheMessageAndEndsStartUp)
{
    // 17 characters: longer than the kernel's short process name
    RunningProgram other("SecurityLayer.exe");
    testsupport::DialogScript dialogs({testsupport::Answer("ok")});
    // The script answers "ok" to the one error dialog a running match must raise, and the check
    // then returns false.
    const bool goOn = CheckConflictingSoftware();
    EXPECT_FALSE(goOn);
    const auto seen = dialogs.Records();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].texts.size(), 1u);
    const std::string& message = seen[0].texts[0];
    EXPECT_EQ(seen[0].title, "Es ist bereits ein SecurityLayer aktiv");
    EXPECT_NE(message.find("TrustDesk (IT-Solution)"), std::string::npos) << message;
    // rfind at position 0 checks that the message starts with this text.
    EXPECT_EQ(message.rfind("Das Programm TrustDesk (IT-Solution) l", 0), 0u) << message;
    EXPECT_TRUE(seen[0].style & wxICON_ERROR);
    EXPECT_TRUE(seen[0].style & wxOK);
}

TEST(ConflictingSoftware, NameDifferingOnlyInCaseDoesNotMatch)
{
    RunningProgram other("HotSign.exe");
    bool goOn = false;
    // Any dialog here fails the test (the driver ends it).
    DRIVE_DIALOGS(goOn = CheckConflictingSoftware());
    EXPECT_TRUE(goOn);
}

TEST(ProcessEnumeration, FindsRunningProgramsByTheirFileName)
{
    RunningProgram renamed("hotSign.exe");
    std::vector<ProcessEntry> processes;
    ASSERT_TRUE(EnumerateProcesses(processes));
    bool foundSelf = false, foundOther = false;
    for (const auto& p : processes) {
        // Both this test binary and the spawned copy must appear under their file names.
        foundSelf |= p.pid == getpid() && p.programName == "startup_tests";
        foundOther |= p.pid == renamed.pid && p.programName == "hotSign.exe";
    }
    EXPECT_TRUE(foundSelf);
    EXPECT_TRUE(foundOther);

    // A program file removed while it runs keeps its name.
    std::filesystem::remove(renamed.path);
    // The name still reads the same after the file is removed; a pid with no process gives empty
    // text.
    EXPECT_EQ(ProcessProgramName(renamed.pid), "hotSign.exe");
    EXPECT_EQ(ProcessProgramName(999999999), "");
}

TEST(ProcessEnumeration, UnreadableProcessTableFails)
{
    std::vector<ProcessEntry> processes = Named({"x"});
    // A table path that does not exist makes enumeration fail and empties the list that held one
    // entry.
    EXPECT_FALSE(EnumerateProcesses(processes, testsupport::Root() + "/no-such-proc"));
    EXPECT_TRUE(processes.empty());
}

