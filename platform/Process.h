// Enumeration of the running processes (from /proc).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct ProcessEntry {
    pid_t pid = 0;
    // Base name of the process's program file: the target of /proc/<pid>/exe,
    // else the first word of /proc/<pid>/cmdline; empty when neither can be read.
    std::string programName;
};

// Lists the running processes. Returns false (and an empty list) when the
// process table cannot be read at all.
// True for a non-empty text of decimal digits only (a /proc entry naming a
// process).
bool IsProcessIdText(const char* text);

bool EnumerateProcesses(std::vector<ProcessEntry>& out, const std::string& procRoot = "/proc");

// The base name of one process's program file, as EnumerateProcesses reports it.
std::string ProcessProgramName(pid_t pid, const std::string& procRoot = "/proc");

// The system's id of the calling thread (the task id below /proc/<pid>/task).
unsigned long CurrentThreadId();

// Makes the calling process not dumpable: no process of the same user may
// read its memory, attach to it or get a core file of it (it holds keys and
// PINs). Children it starts later are dumpable again once they run another
// program. False when the kernel refused.
bool KeepMemoryFromOtherProcesses();
