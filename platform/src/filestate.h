#pragma once

#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>

// One state of a file's content, told without reading it: what lets a process keep what it
// learnt from a file (a digest, a parsed table) until the file changes.
namespace Platform::FileStates {

struct FileState {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec written { };
    struct timespec changed { };

    bool operator==(const FileState& other) const;
};

FileState stateOf(const struct stat& info);

// The state of an open regular file; false for anything else or when it cannot be read.
bool stateOfRegularFile(int fd, FileState* state);

// A change made within the file system's timestamp granularity of the previous one may leave
// every time as it was (git's "racy" case), so only a state last changed a while ago may be
// recognised again later.
bool settled(const FileState& state);

} // namespace Platform::FileStates
