/*
 * Lists the processes under a proc-style folder and names each by its program file: the base name
 * of the target of its exe link, with a trailing " (deleted)" removed, else the first argument in
 * its cmdline. It also gives the kernel's id for the calling thread and clears the process's
 * dumpable flag.
 */
#include "platform/Process.h"

#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <limits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::string BaseName(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool IsProcessIdText(const char* text)
{
    // An empty text has no digits, so it names no process.
    if (!*text)
        return false;
    for (; *text; ++text)
        if (!std::isdigit(static_cast<unsigned char>(*text)))
            return false;
    return true;
}

std::string ProcessProgramName(pid_t pid, const std::string& procRoot)
{
    const std::string dir = procRoot + "/" + std::to_string(pid);
    char target[PATH_MAX + 1];
    // readlink does not end the text with a null byte, so exactly n bytes are taken below.
    const ssize_t n = readlink((dir + "/exe").c_str(), target, PATH_MAX);
    if (n > 0) {
        std::string path(target, static_cast<size_t>(n));
        // A program file replaced or removed while running.
        static const std::string deleted = " (deleted)";
        // "/usr/bin/app (deleted)" becomes "/usr/bin/app", then "app"; the strict ">" keeps a path
        // that is only " (deleted)".
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        return BaseName(path);
    }
    // Processes of other users: the link cannot be read, the command line can.
    std::ifstream cmdline(dir + "/cmdline", std::ios::binary);
    if (!cmdline)
        return {};
    std::string argv0;
    // Arguments in cmdline are separated by null bytes, so reading up to the first gives argv[0];
    // an empty file gives an empty name.
    std::getline(cmdline, argv0, '\0');
    return BaseName(argv0);
}

bool EnumerateProcesses(std::vector<ProcessEntry>& out, const std::string& procRoot)
{
    out.clear();
    DIR* dir = opendir(procRoot.c_str());
    if (!dir)
        return false;
    while (const dirent* entry = readdir(dir)) {
        // Entries such as "self" or "sys" are not processes and are skipped.
        if (!IsProcessIdText(entry->d_name))
            continue;
        ProcessEntry process;
        process.pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        process.programName = ProcessProgramName(process.pid, procRoot);
        out.push_back(std::move(process));
    }
    closedir(dir);
    return true;
}

unsigned long CurrentThreadId()
{
    return static_cast<unsigned long>(::syscall(SYS_gettid));
}

bool KeepMemoryFromOtherProcesses()
{
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}
