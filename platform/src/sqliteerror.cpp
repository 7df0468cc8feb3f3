#include "sqliteerror.h"

#include "platform/errors.h"

#include <sqlite3.h>

#include <cerrno>

namespace Platform::Detail {

uint32_t errorFromSqlite(int code, sqlite3* db)
{
    const int primary = code & 0xFF;
    // Only a lack of space is taken from the system error: SQLite keeps the last one of the
    // connection, which may come from an earlier, expected failure.
    if (db && primary == SQLITE_IOERR) {
        const int system = sqlite3_system_errno(db);
        if (system == ENOSPC || system == EDQUOT)
            return errorFromErrno(system);
    }
    switch (primary) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return Error::Success;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Error::SharingViolation;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
        return Error::AccessDenied;
    case SQLITE_FULL:
        return Error::DiskFull;
    case SQLITE_NOMEM:
        return Error::NotEnoughMemory;
    case SQLITE_IOERR:
        return Error::IoDevice;
    default:
        return Error::BadDbFile;
    }
}

} // namespace Platform::Detail
