#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The registry: the 64-bit view of two hives, each one SQLite database.
//   HKLM  "<machineStateDirectory()>/registry/HKLM.db" (machine-wide)
//   HKCU  "<userStateDirectory()>/registry/HKCU.db"    (the current user's)
// A missing database is an empty hive. A published hive file is never changed in place: every
// write is one transaction on a private copy that then replaces the file whole, so a reader in
// another process sees a value whole, before or after the write, never a missing one, and no
// reader (a user may read HKLM) can hold up a writer. Writers of one hive take turns on a lock
// file only the hive's owner can open, waiting a bounded time; a write that cannot get its turn
// fails with 170 (the hive is busy) and is reported. A reader needs only read access to the file.
//
// Key paths are "\"-separated below the hive ("SOFTWARE\Zentrova\Zentrova"; empty = the hive's
// root; empty segments are ignored). Key and value names compare without regard to case and keep
// the letter case they were created with; the empty value name is the key's default value.
// Strings are stored as Windows stores them: UTF-16LE with a terminating NUL.
//
// Failures are Windows error numbers: 2 for a missing key or value, 1018 for a key handle whose
// key was deleted, 1630 for a value read as a type it does not have, 5 when the hive cannot be
// written, 170 when another writer kept the hive busy, 1009 for a damaged hive (a file that is not
// a database of the hive's tables, or anything but a regular file at its place: a reader never takes
// it for an empty hive), 5 for a hive the caller may not read.
//
// Fault table (platform/faults.h) operations and their targets. A key target is the hive's short
// name and the key path, "HKLM\SOFTWARE\Zentrova\Zentrova"; a value target adds "\" and the value
// name, "HKLM\SOFTWARE\Zentrova\Zentrova\InstalledVersion" (the default value ends in "\"):
//   "registry.createKey"    RegistryKey::create           key target
//   "registry.openKey"      RegistryKey::open             key target
//   "registry.setValue"     RegistryKey::set*             value target
//   "registry.deleteValue"  RegistryKey::deleteValue      value target
//   "registry.deleteTree"   registryDeleteTree            key target
//   "registry.deleteKey"    registryDeleteKey             key target
namespace Platform {

enum class RegistryHive {
    LocalMachine,
    CurrentUser,
};

// The Windows type numbers.
enum class RegistryType : uint32_t {
    None = 0,
    String = 1, // REG_SZ
    ExpandString = 2, // REG_EXPAND_SZ (never expanded here)
    Binary = 3, // REG_BINARY
    Dword = 4, // REG_DWORD (little-endian)
};

// What a key is opened for (KEY_READ or KEY_WRITE).
enum class RegistryAccess {
    Read,
    Write,
};

struct RegistryValue {
    std::wstring name;
    RegistryType type = RegistryType::None;
    std::vector<uint8_t> data;
};

// An open key. Each call is its own transaction; nothing stays open between calls, so a handle
// is only the key's identity: once its key is deleted, the handle fails with 1018 even if a key
// of the same path is created again.
class RegistryKey {
public:
    RegistryKey() = default;

    // Opens an existing key (2 when it does not exist). For writing, 5 when the caller cannot
    // write the hive (a user's view of HKLM), as Windows refuses KEY_WRITE there.
    static uint32_t open(
        RegistryHive hive, std::wstring_view subKey, RegistryKey* key, RegistryAccess access = RegistryAccess::Read);
    // Opens a key for writing, creating it and its missing parents; created tells whether it was
    // new. 5 when the caller cannot write the hive.
    static uint32_t create(RegistryHive hive, std::wstring_view subKey, RegistryKey* key, bool* created = nullptr);

    bool isOpen() const { return m_id >= 0; }
    void close() { m_id = -1; }
    RegistryHive hive() const { return m_hive; }
    const std::wstring& path() const { return m_path; }

    uint32_t queryValue(std::wstring_view name, RegistryValue* value) const;
    // A REG_SZ or REG_EXPAND_SZ value, cut at its first NUL (1630 for other types).
    uint32_t readString(std::wstring_view name, std::wstring* text) const;
    // A REG_DWORD value (1630 for other types or sizes).
    uint32_t readDword(std::wstring_view name, uint32_t* value) const;

    uint32_t setValue(std::wstring_view name, RegistryType type, const std::vector<uint8_t>& data);
    // Writes the text and its terminating NUL.
    uint32_t setString(std::wstring_view name, std::wstring_view text, RegistryType type = RegistryType::String);
    uint32_t setDword(std::wstring_view name, uint32_t value);
    uint32_t deleteValue(std::wstring_view name);

    // Sub-key names sorted without regard to case; values in the order they were first written.
    uint32_t subKeyNames(std::vector<std::wstring>* names) const;
    uint32_t values(std::vector<RegistryValue>* values) const;

private:
    RegistryHive m_hive = RegistryHive::CurrentUser;
    std::wstring m_path;
    int64_t m_id = -1; // 0 is the hive's root
};

// Deletes a key with all its sub-keys and values (2 when it does not exist). The hive's root
// itself is never deleted: deleting it empties it.
uint32_t registryDeleteTree(RegistryHive hive, std::wstring_view subKey);
// Deletes a key that has no sub-keys (5 when it has some, 2 when it does not exist).
uint32_t registryDeleteKey(RegistryHive hive, std::wstring_view subKey);

// "HKLM" or "HKCU".
std::wstring registryHiveName(RegistryHive hive);
// The hive's database file.
std::wstring registryHivePath(RegistryHive hive);
// How long a write waits for its turn (30 s unless set; 0 restores that), for tests of a busy hive.
void setRegistryWriteWaitForTesting(unsigned milliseconds);

// String data as Windows stores it and reads it back.
std::vector<uint8_t> registryStringData(std::wstring_view text);
std::wstring registryStringFromData(const std::vector<uint8_t>& data);

} // namespace Platform
