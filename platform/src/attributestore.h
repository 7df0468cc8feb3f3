#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct sqlite3;

// Where file attributes go when a file cannot carry them itself (a link, a FIFO, a file system
// without user extended attributes): an indexed SQLite table keyed by the file's identity.
// Entries written by root live in the machine's state, everyone else's in their own state; a
// reader sees its own entries first, then the machine's.
namespace Platform::Detail::AttributeStore {

struct Key {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t birthSeconds = 0; // keeps a reused inode from inheriting its predecessor's entry
    uint32_t birthNanoseconds = 0;
};

// Both stores opened once for many lookups (a folder listing); missing stores are skipped.
class Reader {
public:
    Reader();
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The stored attributes, or 0.
    uint32_t lookup(const Key& key) const;

private:
    sqlite3* m_user = nullptr;
    sqlite3* m_machine = nullptr;
};

// Whether the store this process writes exists (nothing to forget when it does not).
bool writableStoreExists();

// Sets the entry in the store this process writes; 0 removes it. A Windows error number.
uint32_t write(const Key& key, uint32_t attributes);

// Every key the store this process writes holds (none when it does not exist).
std::vector<Key> writableKeys();

} // namespace Platform::Detail::AttributeStore
