/*
 * Keeps file attribute values in SQLite files, one in the user's state and one in the machine's.
 * Writes go through a short-lived connection and one transaction, while a Reader holds up to two
 * connections for its lifetime and asks them in turn. Zero is never stored: it is the answer for
 * "no entry", so writing it deletes the row. Lookups treat a failure as no entry, whereas write
 * reports a Windows error number.
 */
#include "attributestore.h"

#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "sqliteerror.h"

#include <sqlite3.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::Detail::AttributeStore {
namespace {

// How long a statement waits for a lock held by another connection before it gives up with
// SQLITE_BUSY.
constexpr int kBusyTimeoutMilliseconds = 30000;
constexpr const char* kFileName = "/fileattributes.db";
// The primary key is also the conflict that turns write's INSERT into an update, so each file
// identity has at most one row.
constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS attributes(device INTEGER NOT NULL, inode INTEGER NOT NULL,"
                                " birth_s INTEGER NOT NULL, birth_ns INTEGER NOT NULL, value INTEGER NOT NULL,"
                                " PRIMARY KEY(device, inode, birth_s, birth_ns)) WITHOUT ROWID";

std::wstring userStore()
{
    return userStateDirectory() + fromUtf8(kFileName);
}

std::wstring machineStore()
{
    return machineStateDirectory() + fromUtf8(kFileName);
}

// Root keeps the machine's entries; a user can write only their own state.
std::wstring writableStore()
{
    return ::geteuid() == 0 ? machineStore() : userStore();
}

bool exists(const std::wstring& path)
{
    struct stat info { };
    return ::stat(toUtf8(path).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Read-write even for reading, so a reader can roll back a journal a crashed writer left; SQLite
// falls back to read-only when the file is not writable.
sqlite3* openStore(const std::wstring& path, bool create)
{
    // A null result means "no store" to the reading callers: lookupIn answers 0 and writableKeys
    // an empty list.
    if (!create && !exists(path))
        return nullptr;
    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking of the connection, so two threads must
    // not use one connection, or one Reader, at once.
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(toUtf8(path).c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it must still be closed;
        // closing null does nothing.
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMilliseconds);
    return db;
}

// Parameters 1 to 4 stand in this order in the SELECT, DELETE and INSERT texts. SQLite integers
// are signed, so an inode of 2^64 - 1 is stored as -1, and writableKeys casts it back.
void bindKey(sqlite3_stmt* statement, const Key& key)
{
    sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(key.device));
    sqlite3_bind_int64(statement, 2, static_cast<sqlite3_int64>(key.inode));
    sqlite3_bind_int64(statement, 3, key.birthSeconds);
    sqlite3_bind_int64(statement, 4, key.birthNanoseconds);
}

// 0 when the store has no entry (or no table yet).
uint32_t lookupIn(sqlite3* db, const Key& key)
{
    if (!db)
        return 0;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db,
            "SELECT value FROM attributes WHERE device = ?1 AND inode = ?2 AND birth_s = ?3 AND birth_ns = ?4", -1,
            &statement, nullptr)
        != SQLITE_OK) {
        sqlite3_finalize(statement);
        return 0;
    }
    bindKey(statement, key);
    const uint32_t value = sqlite3_step(statement) == SQLITE_ROW ? static_cast<uint32_t>(sqlite3_column_int64(statement, 0)) : 0;
    sqlite3_finalize(statement);
    return value;
}

} // namespace

// Opened without the create flag, so reading never makes a store.
Reader::Reader()
    : m_user(openStore(userStore(), false))
    , m_machine(openStore(machineStore(), false))
{
}

Reader::~Reader()
{
    sqlite3_close_v2(m_user);
    sqlite3_close_v2(m_machine);
}

uint32_t Reader::lookup(const Key& key) const
{
    // The stores are not combined: a user value of 2 hides a machine value of 1.
    if (const uint32_t value = lookupIn(m_user, key))
        return value;
    return lookupIn(m_machine, key);
}

bool writableStoreExists()
{
    return exists(writableStore());
}

uint32_t write(const Key& key, uint32_t attributes)
{
    const std::wstring path = writableStore();
    // Removing an entry from a store that does not exist has nothing to do and must not create
    // one.
    if (attributes == 0 && !exists(path))
        return Error::Success;
    if (!makeDirectories(path.substr(0, path.rfind(L'/'))))
        return errorFromErrno(errno);
    sqlite3* db = openStore(path, true);
    if (!db)
        return Error::AccessDenied;
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not halfway through. The table is made in the same transaction, and before the prepare,
    // which needs it to exist.
    int result = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (result == SQLITE_OK)
        result = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    sqlite3_stmt* statement = nullptr;
    if (result == SQLITE_OK) {
        result = sqlite3_prepare_v2(db,
            attributes == 0
                ? "DELETE FROM attributes WHERE device = ?1 AND inode = ?2 AND birth_s = ?3 AND birth_ns = ?4"
                : "INSERT INTO attributes(device, inode, birth_s, birth_ns, value) VALUES(?1, ?2, ?3, ?4, ?5)"
                  " ON CONFLICT DO UPDATE SET value = excluded.value",
            -1, &statement, nullptr);
    }
    if (result == SQLITE_OK) {
        bindKey(statement, key);
        if (attributes != 0)
            sqlite3_bind_int64(statement, 5, attributes);
        // A finished step is mapped to SQLITE_OK so that the later checks can test one value.
        result = sqlite3_step(statement) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
    }
    sqlite3_finalize(statement);
    if (result == SQLITE_OK)
        result = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // When BEGIN itself failed this does nothing useful, and its result is ignored so that the
    // first error is the one returned.
    if (result != SQLITE_OK)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
    return result == SQLITE_OK ? Error::Success : errorFromSqlite(result);
}

// The list is complete in memory and the connection closed before returning, so a caller can call
// write while going through the keys.
std::vector<Key> writableKeys()
{
    std::vector<Key> keys;
    sqlite3* db = openStore(writableStore(), false);
    if (!db)
        return keys;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT device, inode, birth_s, birth_ns FROM attributes", -1, &statement, nullptr)
        == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW)
            keys.push_back({ static_cast<uint64_t>(sqlite3_column_int64(statement, 0)),
                static_cast<uint64_t>(sqlite3_column_int64(statement, 1)), sqlite3_column_int64(statement, 2),
                static_cast<uint32_t>(sqlite3_column_int64(statement, 3)) });
    }
    sqlite3_finalize(statement);
    sqlite3_close_v2(db);
    return keys;
}

} // namespace Platform::Detail::AttributeStore
