/*
 * Keeps a file holding this process's id in the run-time state folder. WritePidFile writes the id
 * to a temporary file named after the pid and renames it over the pid file, so a reader sees
 * either the old text or the whole new one. ReadPidFile parses the file, and RemovePidFile deletes
 * it.
 */
#include "platform/PidFile.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/SingleInstance.h"

std::string PidFilePath()
{
    return RuntimeStateDir() + "/tessera.pid";
}

bool WritePidFile()
{
    const std::string dir = EnsureRuntimeStateDir();
    if (dir.empty())
        return false;
    const std::string path = dir + "/tessera.pid";
    const std::string temp = path + "." + std::to_string(getpid()) + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string text = std::to_string(getpid()) + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

pid_t ReadPidFile()
{
    std::ifstream in(PidFilePath());
    long pid = 0;
    if (!(in >> pid) || pid <= 0)
        return 0;
    return static_cast<pid_t>(pid);
}

void RemovePidFile()
{
    // The file is removed only while it still names this process, so one written since by another
    // instance stays.
    if (ReadPidFile() == getpid())
        unlink(PidFilePath().c_str());
}
