#pragma once

#include <cstdint>
#include <string>

// Small /proc readers shared by the service and pipe stand-ins (not part of the interface).
namespace Platform::Detail {

// Start time of a live process (clock ticks since boot, as /proc/PID/stat gives it); false when
// the process does not exist or has already ended (a zombie counts as ended).
bool processStartTime(uint32_t processId, uint64_t* startTime);

// A pidfd (close-on-exec) for the process when it is still the one that started at startTime,
// so a reused process id is never signalled; -1 otherwise.
int openProcessIfSame(uint32_t processId, uint64_t startTime);

// Signals through a pidfd; with a value the signal is queued with it (sigqueue style).
bool signalProcess(int pidfd, int signal);
bool signalProcessWithValue(int pidfd, int signal, int value);
// Whether the process behind a pidfd is still running.
bool processAlive(int pidfd);

// The target of /proc/PID/exe (UTF-8), empty when it cannot be read.
std::string processImagePath(uint32_t processId);

} // namespace Platform::Detail
