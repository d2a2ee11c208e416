// A stand-in for tessera and its companion programs in the plug-in's tests.
// The tests copy it under each program's name (a copy, because the name the
// plug-in sees is the base name of the running program file).
//
// It writes a marker file "<name>.<pid>" holding "<name> <pid> <folder>" into the
// folder $TESSERA_DOUBLE_MARKERS (when set), appends "TERM" to it for every
// SIGTERM, and then behaves as its flags say. The flags come from its
// arguments, or, without any (the plug-in passes none), from the file
// "<program file>.flags" beside it:
//   --pidfile           writes tessera's pid file (as tessera does)
//   --stay              stays until a signal ends it
//   --ignore-term       stays, and records but survives SIGTERM
//   --exit-after-ms=N   stays for N ms, then exits
// Without --stay, --ignore-term or --exit-after-ms it exits at once.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <chrono>
#include <thread>

#include "platform/KnownFolders.h"
#include "platform/PidFile.h"
#include "platform/Process.h"

namespace {

int markerFd = -1;
bool ignoreTerm = false;

void OnTerm(int)
{
    if (markerFd >= 0)
        (void)!write(markerFd, "TERM\n", 5);
    if (!ignoreTerm)
        _exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string name = ProcessProgramName(getpid());
    std::vector<std::string> flags(argv + 1, argv + argc);
    if (flags.empty()) {
        std::ifstream file(platform::ProgramDir() + "/" + name + ".flags");
        std::string flag;
        while (file >> flag)
            flags.push_back(flag);
    }
    bool pidFile = false, stay = false;
    long exitAfterMs = -1;
    for (const std::string& flag : flags) {
        if (flag == "--pidfile")
            pidFile = true;
        else if (flag == "--stay")
            stay = true;
        else if (flag == "--ignore-term")
            ignoreTerm = stay = true;
        else if (flag.rfind("--exit-after-ms=", 0) == 0)
            exitAfterMs = std::atol(flag.c_str() + 16);
    }

    struct sigaction action {};
    action.sa_handler = OnTerm;
    sigaction(SIGTERM, &action, nullptr);

    if (pidFile)
        WritePidFile();
    if (const char* dir = std::getenv("TESSERA_DOUBLE_MARKERS")) {
        // Written whole under a temporary name, so a marker is never seen half written.
        const std::string path = std::string(dir) + "/" + name + "." + std::to_string(getpid());
        markerFd = open((path + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        const std::string line = name + " " + std::to_string(getpid()) + " " + platform::ProgramDir() + "\n";
        if (markerFd >= 0 && write(markerFd, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
            rename((path + ".tmp").c_str(), path.c_str());
    }
    if (exitAfterMs >= 0) {
        // The stand-in's own run time, part of what the test sets up (a
        // program that ends by itself while the launcher waits for it).
        std::this_thread::sleep_for(std::chrono::milliseconds(exitAfterMs));
        return 0;
    }
    while (stay)
        pause();
    return 0;
}
