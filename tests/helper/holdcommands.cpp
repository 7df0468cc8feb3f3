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

// sqlite-read-hold PATH: a read transaction on an SQLite database, open as any reader would open it.
int runSqliteReadHold(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1)
        return 64;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(arguments[0].c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK
        || sqlite3_exec(db, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::printf("failed %s\n", db ? sqlite3_errmsg(db) : "open");
        return 1;
    }
    holdUntilStdinCloses();
    sqlite3_close(db);
    return 0;
}

const HelperCommandRegistration flockHoldCommand("flock-hold", &runFlockHold);
const HelperCommandRegistration sqliteReadHoldCommand("sqlite-read-hold", &runSqliteReadHold);

} // namespace
