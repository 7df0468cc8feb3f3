#include "sqliteerror.h"

#include "platform/errors.h"

#include <sqlite3.h>

namespace Platform::Detail {

uint32_t errorFromSqlite(int code)
{
    switch (code & 0xFF) {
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
