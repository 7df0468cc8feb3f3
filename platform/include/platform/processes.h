#pragma once

#include "platform/owneddescriptor.h"

#include <cstdint>
#include <string>
#include <vector>

// Processes: snapshots, image paths, waiting and termination. A process is always acted on
// through a ProcessHandle, which holds a pidfd taken when the process was found, so a process id
// that the system has reused for an unrelated process is never signalled.
namespace Platform {

struct ProcessEntry;

class ProcessHandle {
public:
    ProcessHandle() = default;
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    // OpenProcess: a handle to the running process with this id; 87 when there is none.
    // Fault table: "process.open", target the decimal process id.
    static uint32_t open(uint32_t processId, ProcessHandle* handle);

    bool isValid() const { return m_fd.isValid(); }
    uint32_t processId() const { return m_processId; }

    // False once the process has exited, whether or not it has been reaped.
    bool isRunning() const;
    // WaitForSingleObject: 0 when the process has ended within the time, 258 otherwise.
    uint32_t wait(uint32_t timeoutMs) const;
    // TerminateProcess (SIGKILL; the exit code cannot be chosen on this host). A process that has
    // already ended gives 5 and nothing is signalled. Fault table: "process.terminate", target the
    // process id in decimal (a process of another user that may not be ended).
    uint32_t terminate() const;
    // Sends a signal through the handle; 5 when the process has ended.
    uint32_t sendSignal(int signalNumber) const;

    // QueryFullProcessImageName: "/"-separated image path. Fault table: "process.queryImage",
    // target the decimal process id.
    uint32_t imagePath(std::wstring* path) const;
    // The device and inode of the file the process runs (its image as the system holds it open, whatever
    // its path text says, even after a rename). Fault table: "process.queryImage", as imagePath.
    uint32_t imageIdentity(uint64_t* device, uint64_t* inode) const;
    // ProcessIdToSessionId, read from the process's environment.
    uint32_t sessionId(uint32_t* session) const;
    // The user the process runs as (its effective user id, the owner of its token on Windows).
    uint32_t userId(uint32_t* user) const;

    void close();

private:
    friend uint32_t snapshotProcesses(std::vector<ProcessEntry>* processes);
    friend uint32_t waitForAnyProcessExit(const std::vector<const ProcessHandle*>& handles, uint32_t timeoutMs);

    OwnedDescriptor m_fd;
    uint32_t m_processId = 0;
};

struct ProcessEntry {
    uint32_t processId = 0;
    uint32_t parentProcessId = 0;
    std::wstring exeName; // file name of the image, as a Toolhelp snapshot reports it
    ProcessHandle handle; // taken with the snapshot
};

// WaitForMultipleObjects without waiting for all: 0 as soon as one of the processes has ended
// (at once when one already has), 258 when none ends within the time, 6 for an invalid handle.
uint32_t waitForAnyProcessExit(const std::vector<const ProcessHandle*>& handles, uint32_t timeoutMs);

// CreateToolhelp32Snapshot: every running process (exited ones are left out), each with its
// handle. A process whose handle cannot be opened (out of descriptors) fails the whole snapshot
// with that error rather than being left out; the list is then empty. Fault table:
// "process.snapshot".
uint32_t snapshotProcesses(std::vector<ProcessEntry>* processes);

// This process's id.
uint32_t currentProcessId();

// CreateProcess with DETACHED_PROCESS: starts program (a path, never looked up on the search path)
// in a session of its own, not a child of this process, with the service stop signals unblocked.
// 0 once the program runs, else the failure of its start (2 for a missing program or folder); an
// empty working folder keeps the current one.
uint32_t startDetachedProcess(const std::wstring& program, const std::vector<std::wstring>& arguments,
    const std::wstring& workingDirectory, uint32_t* processId);

// For a child between its start and the program it runs (a job object with kill-on-close on
// Windows): the child is killed when the process that started it, parentId, ends; when that has
// already happened, it ends at once. Only async-signal-safe calls.
void endWithParentProcess(uint32_t parentId);

// GetTickCount: milliseconds since boot, wrapping at 32 bits. Tests move it with an offset so
// that a wrap-around falls inside a wait.
uint32_t tickCount();
void setTickCountOffset(uint32_t offset);

} // namespace Platform
