#include "helpercommands.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// Commands that hold something another process may need, as an ordinary user could: each prints
// "held" once it holds it (or "failed" and a reason, exiting 1) and keeps it until stdin closes.
namespace {

void holdUntilStdinCloses()
{
    std::printf("held\n");
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) { }
}

// flock-hold PATH: an exclusive flock on a descriptor opened for reading only, which is all flock needs.
int runFlockHold(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1)
        return 64;
    const int fd = ::open(arguments[0].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::printf("failed errno=%d\n", errno);
        return 1;
    }
    holdUntilStdinCloses();
    return 0;
}

// Takes a reader's shared lock on the open database: a read transaction, or a query stepped to its
// first row and left open.
bool holdRead(sqlite3* db, bool statement, sqlite3_stmt** query)
{
    if (!statement)
        return sqlite3_exec(db, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) == SQLITE_OK;
    return sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master", -1, query, nullptr) == SQLITE_OK
        && sqlite3_step(*query) == SQLITE_ROW;
}

// sqlite-read-hold PATH [statement]: a read on an SQLite database, open as any reader would open
// it, kept in progress (a read transaction, or with "statement" an open query).
int runSqliteReadHold(const std::vector<std::string>& arguments)
{
    if (arguments.empty() || arguments.size() > 2)
        return 64;
    sqlite3* db = nullptr;
    sqlite3_stmt* query = nullptr;
    if (sqlite3_open_v2(arguments[0].c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK
        || !holdRead(db, arguments.size() == 2 && arguments[1] == "statement", &query)) {
        std::printf("failed %s\n", db ? sqlite3_errmsg(db) : "open");
        return 1;
    }
    holdUntilStdinCloses();
    sqlite3_finalize(query);
    sqlite3_close(db);
    return 0;
}

const HelperCommandRegistration flockHoldCommand("flock-hold", &runFlockHold);
const HelperCommandRegistration sqliteReadHoldCommand("sqlite-read-hold", &runSqliteReadHold);

} // namespace
