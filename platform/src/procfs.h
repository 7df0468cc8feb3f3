#pragma once

#include <cstdint>
#include <string>

// Reading /proc, shared by the process, session and window areas.
namespace Platform::Procfs {

struct ProcessStat {
    char state = 0; // 'Z' for a zombie, 'X' dead
    uint32_t parentProcessId = 0;
    uint64_t startTime = 0; // clock ticks after boot; with the id it names one process for ever
};

bool readStat(uint32_t processId, ProcessStat* stat);

// True when the process with this id runs and started at startTime.
bool isSameLiveProcess(uint32_t processId, uint64_t startTime);

// The whole of /proc/PID/<name>; false when it cannot be read.
bool readFile(uint32_t processId, const char* name, std::string* content);

// The value of one variable in the process's initial environment; false when the environment
// cannot be read, true with found = false when the variable is not set.
bool readEnvironmentVariable(uint32_t processId, const std::string& name, std::string* value, bool* found);

// The image path of a process (/proc/PID/exe, without the " (deleted)" mark); false when it
// cannot be read.
bool readImagePath(uint32_t processId, std::string* path);

// True when the image of a live process lies below folder (a physical path without a trailing
// separator), as Windows keeps a running program's folder from being renamed.
bool anyProcessImageBelow(const std::string& folder);

// pidfd_open; -1 with errno set on failure.
int openPidfd(uint32_t processId);
bool pidfdExited(int fd);

} // namespace Platform::Procfs
