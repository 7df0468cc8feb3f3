/*
 * Opens the attribute store's SQLite database directly, so that a test can count or plant entries
 * without the platform code. Each call uses a connection of its own and closes it before
 * returning. Neither open mode includes the create flag, so a missing database stays missing.
 */
#include "attributestoreentries.h"

#include <QFile>

#include <sqlite3.h>
#include <unistd.h>

QString ownAttributeStore(const QString& stateRoot)
{
    // The effective user decides: with state root "/tmp/s", user 1000 gets
    // "/tmp/s/users/1000/fileattributes.db" and root gets "/tmp/s/machine/fileattributes.db".
    const uid_t user = ::geteuid();
    return stateRoot + (user == 0 ? QStringLiteral("/machine") : QStringLiteral("/users/%1").arg(user))
        + QStringLiteral("/fileattributes.db");
}

int attributeStoreEntries(const QString& path)
{
    sqlite3* db = nullptr;
    int count = 0;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM attributes", -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int(statement, 0);
        sqlite3_finalize(statement);
    }
    // SQLite can hand back a connection even when opening fails, so closing is outside the
    // condition; closing null does nothing.
    sqlite3_close_v2(db);
    return count;
}

bool addAttributeStoreEntry(const QString& path, quint64 device, quint64 inode, qint64 birthSeconds,
    quint32 birthNanoseconds, quint32 attributes)
{
    sqlite3* db = nullptr;
    bool added = false;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db,
                "INSERT INTO attributes(device, inode, birth_s, birth_ns, value) VALUES(?1, ?2, ?3, ?4, ?5)", -1,
                &statement, nullptr)
            == SQLITE_OK) {
            // SQLite integers are signed 64-bit, so a device or inode above the signed maximum is
            // stored as a negative number.
            sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(device));
            sqlite3_bind_int64(statement, 2, static_cast<sqlite3_int64>(inode));
            sqlite3_bind_int64(statement, 3, birthSeconds);
            sqlite3_bind_int64(statement, 4, birthNanoseconds);
            sqlite3_bind_int64(statement, 5, attributes);
            // An INSERT yields no rows, so success is SQLITE_DONE; a constraint violation leaves
            // the result false.
            added = sqlite3_step(statement) == SQLITE_DONE;
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db);
    return added;
}
