#include "attributestoreentries.h"

#include <QFile>

#include <sqlite3.h>
#include <unistd.h>

QString ownAttributeStore(const QString& stateRoot)
{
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
    sqlite3_close_v2(db);
    return count;
}
