/*
 * Keeps registry keys and values in one SQLite file per hive. A call that touches the data opens
 * its own Hive, so a RegistryKey carries just the hive, path and row id, and its key may vanish
 * between calls. Readers open the published file directly. Writers take the hive's lock, change a
 * private copy in one transaction and rename it over the old file in commit, so a reader sees
 * either the old or the new state. Returning before commit discards the changes. Names are matched
 * by their folded form but stored with their letter case.
 */
#include "platform/registry.h"

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "fdio.h"
#include "filelocks.h"
#include "platform/eventreport.h"
#include "sqliteerror.h"

#include <sqlite3.h>

#include <cerrno>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace {

using Detail::errorFromSqlite;

// Long enough for any real write to finish; a writer that holds the hive longer is stuck.
constexpr unsigned kWriteWaitMilliseconds = 30000;
// 0 selects kWriteWaitMilliseconds; Hive::open loads the value once for each writer.
std::atomic<unsigned> g_writeWaitForTesting { 0 };

// Both limits count wchar_t units, not UTF-8 bytes. This one applies to each segment of a path,
// not to the path as a whole.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;

// A published hive is never written in place, so readers open it immutable (no locks at all, which
// a user holding would otherwise use to stall every writer), and the writer's private copy needs no
// journal on disk: the copy is thrown away when its transaction fails.
constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT,"
                                " parent INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
                                " UNIQUE(parent, fold));"
                                "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, name TEXT NOT NULL,"
                                " fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
                                " PRIMARY KEY(key, fold));";

// Name comparison must not depend on the process's global locale: every process folds alike.
std::string fold(std::wstring_view name)
{
    // Created once and kept for the life of the process. If the locale cannot be made, folding
    // falls back on towlower with the current locale. Each character maps to exactly one, so
    // "Software" and "SOFTWARE" both become "software".
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::wstring lower(name);
    for (auto& c : lower)
        c = utf8 ? static_cast<wchar_t>(::towlower_l(static_cast<wint_t>(c), utf8))
                 : static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return toUtf8(lower);
}

std::vector<std::wstring> splitKeyPath(std::wstring_view path)
{
    std::vector<std::wstring> segments;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(L'\\', start);
        if (end == std::wstring_view::npos)
            end = path.size();
        if (end > start)
            segments.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

std::wstring joinKeyPath(const std::vector<std::wstring>& segments)
{
    // Together with splitKeyPath this strips surplus backslashes, so fault targets and the path
    // kept in a key have one form. The letter case stays as the caller wrote it.
    std::wstring path;
    for (const auto& segment : segments) {
        if (!path.empty())
            path += L'\\';
        path += segment;
    }
    return path;
}

bool validSegments(const std::vector<std::wstring>& segments)
{
    for (const auto& segment : segments) {
        if (segment.size() > kMaxKeyNameLength)
            return false;
    }
    return true;
}

std::wstring keyTarget(RegistryHive hive, const std::wstring& path)
{
    // The root has no path and gets no separator: "HKCU" alone, but "HKCU\A" for a key A.
    return path.empty() ? registryHiveName(hive) : registryHiveName(hive) + L'\\' + path;
}

std::wstring valueTarget(RegistryHive hive, const std::wstring& path, std::wstring_view name)
{
    return keyTarget(hive, path) + L'\\' + std::wstring(name);
}

// Owns one prepared statement. When preparing fails the statement stays null and step returns the
// saved code, so callers need to check only the result of step. Parameters count from 1 and
// columns from 0, as in SQLite itself.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { m_result = sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr); }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int prepareResult() const { return m_result; }

    void bind(int index, int64_t value) { sqlite3_bind_int64(m_statement, index, value); }
    void bind(int index, const std::string& text)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once. Callers pass temporaries such as
        // fold(name), which are gone before step runs.
        sqlite3_bind_text(m_statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, const std::vector<uint8_t>& data)
    {
        // An empty vector may have a null data pointer, and binding a null pointer stores NULL,
        // which the NOT NULL column refuses. The zero-length blob keeps empty data valid.
        if (data.empty())
            sqlite3_bind_zeroblob(m_statement, index, 0);
        else
            sqlite3_bind_blob(m_statement, index, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    }

    // SQLITE_ROW, SQLITE_DONE or an error.
    int step() { return m_statement ? sqlite3_step(m_statement) : m_result; }

    int64_t integer(int column) const { return sqlite3_column_int64(m_statement, column); }
    std::wstring text(int column) const
    {
        // The text has to be fetched before its size: fetching may convert the column, and the
        // byte count must be that of the converted text.
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
        return bytes ? fromUtf8(std::string_view(bytes, static_cast<size_t>(sqlite3_column_bytes(m_statement, column))))
                     : std::wstring();
    }
    std::vector<uint8_t> blob(int column) const
    {
        const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(m_statement, column));
        const int size = sqlite3_column_bytes(m_statement, column);
        // SQLite returns a null pointer for a zero-length blob, so empty data comes back as an
        // empty vector.
        return bytes ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>();
    }

private:
    sqlite3_stmt* m_statement = nullptr;
    int m_result = SQLITE_OK;
};

// "file:" URI text of a path, for SQLite's URI parameters.
std::string fileUri(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const char byte : path) {
        const auto c = static_cast<unsigned char>(byte);
        // A bare '?' or '#' would end the path part of the URI and '%' would start an escape. The
        // work is done on bytes, so a space becomes %20 and the two UTF-8 bytes of é become
        // %C3%A9. Slashes pass through unchanged.
        if (c == '%' || c == '?' || c == '#' || c <= 0x20 || c >= 0x7F) {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0xF];
        } else {
            uri += byte;
        }
    }
    return uri;
}

// Copies the published hive (if any) into the writer's new file, with its permissions: 0, or the
// error of the system call that failed (a full disk says so).
uint32_t copyPublished(const std::string& published, int target)
{
    const auto failure = [] { return errno != 0 ? errorFromErrno(errno) : Error::IoDevice; };
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the file type test below then
    // refuses. O_NOFOLLOW makes a symbolic link fail to open, and that counts as a damaged hive.
    FdIo::Descriptor source(::open(published.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (source.get() < 0) {
        if (errno != ENOENT)
            return Error::BadDbFile;
        // With no hive yet, the target stays empty, which SQLite accepts as a new database.
        // mkostemp created it with mode 0600, so other users could not read the published hive
        // without this change.
        return ::fchmod(target, 0644) == 0 ? Error::Success : failure();
    }
    struct stat info { };
    if (::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return Error::BadDbFile;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(source.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return failure();
        if (count == 0)
            break;
        // Cleared so that a write failure that sets no errno is reported as IoDevice and not as
        // some earlier error.
        errno = 0;
        if (!FdIo::writeAll(target, buffer, static_cast<size_t>(count)))
            return failure();
    }
    // The rename in commit puts this file in the place of the old one, so the old mode must be
    // carried over or the hive would end up with 0600.
    return ::fchmod(target, info.st_mode & 0777) == 0 ? Error::Success : failure();
}

// One connection for one call, inside one transaction. A reader opens the published file; a writer
// takes the hive's turn, works on a private copy and publishes it on commit.
class Hive {
public:
    // Undoes whatever an early return leaves behind. The transaction ends before the connection
    // closes, and the copy is removed only after that. After a successful commit, all three
    // conditions are false. m_turn is a member and so is destroyed after this body.
    ~Hive()
    {
        if (m_inTransaction)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        if (m_db)
            sqlite3_close_v2(m_db);
        if (!m_copyPath.empty())
            ::unlink(m_copyPath.c_str());
    }

    // A missing hive file gives 2 for reading and is created for writing.
    uint32_t open(RegistryHive hive, bool write)
    {
        const std::wstring wide = registryHivePath(hive);
        m_path = toUtf8(wide);
        struct stat info { };
        const bool exists = ::lstat(m_path.c_str(), &info) == 0;
        if (!exists && !write)
            return errno == ENOENT ? Error::FileNotFound : errorFromErrno(errno);
        if (!write)
            return openPublished(info);
        if (!makeDirectories(wide.substr(0, wide.rfind(L'/'))))
            return errorFromErrno(errno);
        const unsigned configured = g_writeWaitForTesting.load();
        int lock = -1;
        // The lock has a file of its own because commit replaces the hive file: a lock on the old
        // file would not hold back a writer that opens the new one. It is taken before copying, so
        // the copy contains the previous writer's changes and no update is lost.
        const uint32_t turn = FileLocks::acquirePrivateLock(
            m_path + ".lock", configured ? configured : kWriteWaitMilliseconds, &lock);
        m_turn.reset(lock);
        if (turn == Error::Timeout) {
            reportEvent(L"registry hive busy | hive=" + registryHiveName(hive) + L" | path=" + wide);
            return Error::Busy;
        }
        if (turn != Error::Success)
            return turn;

        // A name of its own, created exclusively in the hive's folder, which only the hive's owner writes.
        std::string copy = m_path + ".XXXXXX";
        // mkostemp replaces the X characters in place, so the string then holds the real name. The
        // copy lies beside the hive because rename works only within one file system.
        FdIo::Descriptor copyFd(::mkostemp(copy.data(), O_CLOEXEC));
        if (copyFd.get() < 0)
            return errorFromErrno(errno);
        // Recorded before anything else can fail, so the returns below leave the removal of the
        // file to the destructor.
        m_copyPath = copy;
        if (const uint32_t copied = copyPublished(m_path, copyFd.get()))
            return copied;
        const int result = sqlite3_open_v2(m_copyPath.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (result != SQLITE_OK)
            return errorFromSqlite(result, m_db);
        // Both settings must come before BEGIN, since SQLite does not change them inside a
        // transaction. With synchronous off SQLite flushes nothing itself; the fsync in commit
        // does it once for the whole file.
        if (const int mode = exec("PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF"); mode != SQLITE_OK)
            return errorFromSqlite(mode, m_db);
        if (const int begin = exec("BEGIN IMMEDIATE"); begin != SQLITE_OK)
            return errorFromSqlite(begin, m_db);
        m_inTransaction = true;
        // Runs for each writer: a new file gets its tables, and an existing hive is left as it is.
        // Being inside the transaction, the tables are published together with the caller's first
        // change.
        if (const int schema = exec(kSchema); schema != SQLITE_OK)
            return errorFromSqlite(schema, m_db);
        return Error::Success;
    }

    // Ends the writer's transaction and publishes its copy: flushed, then renamed over the hive.
    uint32_t commit()
    {
        // Cleared first so the destructor does not roll back a second time; the failure branch
        // below does its own rollback.
        m_inTransaction = false;
        const int result = exec("COMMIT");
        if (result != SQLITE_OK) {
            // The error is read before ROLLBACK, which would replace the one stored in the
            // connection.
            const uint32_t failure = errorFromSqlite(result, m_db);
            exec("ROLLBACK");
            return failure;
        }
        // Callers still have Statement objects in scope here. sqlite3_close_v2 accepts that and
        // frees the connection once the last of them is finalized, where sqlite3_close would
        // refuse with SQLITE_BUSY.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        FdIo::Descriptor copy(::open(m_copyPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // The content must reach the disk before the rename, or a crash could leave the hive's
        // name on an incomplete file. If a step fails, the old hive stays in place and the
        // destructor removes the copy.
        if (copy.get() < 0 || ::fsync(copy.get()) != 0 || ::rename(m_copyPath.c_str(), m_path.c_str()) != 0)
            return errorFromErrno(errno);
        // The name no longer exists after the rename, so nothing is left for the destructor to
        // unlink.
        m_copyPath.clear();
        const std::string folder = m_path.substr(0, m_path.rfind('/'));
        FdIo::Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Flushing the folder makes the rename itself last through a crash. The result is ignored
        // because readers already see the new hive.
        if (directory.get() >= 0)
            ::fsync(directory.get());
        return Error::Success;
    }

    sqlite3* db() const { return m_db; }

    // The id of the key at the path (0 = the root), or -1; error receives a database failure.
    int64_t find(const std::vector<std::wstring>& segments, uint32_t* error)
    {
        // Walks down one level per segment: for Software\App it looks for "software" under parent
        // 0, then for "app" under the id just found. With no segments the root's 0 is returned.
        int64_t id = 0;
        for (const auto& segment : segments) {
            Statement select(m_db, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
            select.bind(1, id);
            select.bind(2, fold(segment));
            const int result = select.step();
            // A missing key leaves *error untouched, so callers must set it to success beforehand
            // to tell this -1 from a database failure.
            if (result == SQLITE_DONE)
                return -1;
            if (result != SQLITE_ROW) {
                *error = errorFromSqlite(result, m_db);
                return -1;
            }
            id = select.integer(0);
        }
        return id;
    }

    // Opens the hive and finds an existing key: 2 when it does not exist.
    uint32_t openKey(RegistryHive hive, bool writable, const std::vector<std::wstring>& segments, int64_t* id)
    {
        // Reading a hive that has no file yet gives the same FileNotFound as a missing key. When
        // writing, a missing key returns before commit, so the new copy is dropped and no hive
        // file appears.
        if (const uint32_t opened = open(hive, writable))
            return opened;
        uint32_t error = Error::Success;
        *id = find(segments, &error);
        if (error)
            return error;
        return *id < 0 ? Error::FileNotFound : Error::Success;
    }

    // Whether the key of a handle still exists: 0, 1018 or a database failure.
    uint32_t checkKey(int64_t id)
    {
        // The root has no row in keys, so there is nothing to look up.
        if (id == 0)
            return Error::Success;
        // AUTOINCREMENT does not hand out the id of a deleted key again. An old handle therefore
        // gets KeyDeleted, even if a key of the same name has been created since, and does not
        // reach some other key.
        Statement select(m_db, "SELECT 1 FROM keys WHERE id = ?1");
        select.bind(1, id);
        const int result = select.step();
        if (result == SQLITE_ROW)
            return Error::Success;
        return result == SQLITE_DONE ? Error::KeyDeleted : errorFromSqlite(result, m_db);
    }

    int exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); }

private:
    // The published file never changes once in place, so it is opened immutable: no locks. What
    // the writer never publishes (anything but a regular file, a database without the hive's
    // tables) is a damaged hive, never an empty one: a reader must not take it for a missing key.
    uint32_t openPublished(const struct stat& info)
    {
        // Also keeps the open from waiting on a FIFO for a writer that never comes.
        if (!S_ISREG(info.st_mode))
            return Error::BadDbFile;
        // If a writer publishes meanwhile, this connection stays on the file it opened and goes on
        // seeing the old state.
        const int result = sqlite3_open_v2((fileUri(m_path) + "?immutable=1").c_str(), &m_db,
            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
        if (result != SQLITE_OK)
            return errorFromSqlite(result, m_db);
        if (const int begin = exec("BEGIN"); begin != SQLITE_OK)
            return errorFromSqlite(begin, m_db);
        m_inTransaction = true;
        // Opening alone does not read the file. Preparing a query on both tables makes SQLite load
        // the schema, so a file that is no database or lacks a table fails here. The statement is
        // never stepped.
        Statement probe(m_db, "SELECT 1 FROM vals, keys LIMIT 0");
        if (probe.prepareResult() != SQLITE_OK)
            return errorFromSqlite(probe.prepareResult(), m_db);
        return Error::Success;
    }

    sqlite3* m_db = nullptr;
    // True from a successful BEGIN until commit starts; the destructor rolls back while it is set.
    bool m_inTransaction = false;
    std::string m_path;
    // The writer's private copy; empty for a reader and again once commit has renamed the file.
    std::string m_copyPath;
    // Holds the writer's lock from before the copy is made until after the rename.
    FdIo::Descriptor m_turn;
};

bool writableFolder(const std::string& path)
{
    // AT_EACCESS tests the effective user, whose rights later file calls use; the plain check
    // would take the real user. Creating or renaming a file needs both write and search permission
    // on the folder.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Whether the caller may write the hive: its database and the folder its journal goes to, or,
// for a hive not created yet, the nearest folder that exists.
bool canWriteHive(RegistryHive hive)
{
    std::string path = toUtf8(registryHivePath(hive));
    struct stat info { };
    // Write access to the file alone is not enough, because a writer creates its copy in the
    // folder and renames it there.
    if (::stat(path.c_str(), &info) == 0)
        return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0
            && writableFolder(path.substr(0, path.rfind('/')));
    while (path.size() > 1) {
        // Drops one component per turn until a folder exists: with only /var present,
        // /var/x/registry/HKLM.db is judged by /var. The minimum of 1 keeps the leading slash, so
        // the walk ends at "/" and not at an empty path.
        path = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
        if (::stat(path.c_str(), &info) == 0)
            return writableFolder(path);
    }
    return false;
}

// Opens the hive for a read through a handle; a vanished hive file leaves only the root.
uint32_t openForHandle(Hive* hive, RegistryHive which, int64_t id, bool write)
{
    if (id < 0)
        return Error::InvalidHandle;
    const uint32_t opened = hive->open(which, write);
    // A key other than the root can have been opened only while the file existed, so for it a
    // missing file means deletion. For the root the FileNotFound is passed on, and callers turn it
    // into an empty listing or a missing value.
    if (opened == Error::FileNotFound)
        return id == 0 ? Error::FileNotFound : Error::KeyDeleted;
    if (opened != Error::Success)
        return opened;
    return hive->checkKey(id);
}

void appendUtf16(std::vector<uint8_t>* out, char16_t unit)
{
    // Low byte first: 0x20AC is stored as AC 20.
    out->push_back(static_cast<uint8_t>(unit & 0xFF));
    out->push_back(static_cast<uint8_t>(unit >> 8));
}

} // namespace

std::wstring registryHiveName(RegistryHive hive)
{
    return hive == RegistryHive::LocalMachine ? L"HKLM" : L"HKCU";
}

std::wstring registryHivePath(RegistryHive hive)
{
    return hive == RegistryHive::LocalMachine ? machineStateDirectory() + L"/registry/HKLM.db"
                                              : userStateDirectory() + L"/registry/HKCU.db";
}

void setRegistryWriteWaitForTesting(unsigned milliseconds)
{
    g_writeWaitForTesting = milliseconds;
}

std::vector<uint8_t> registryStringData(std::wstring_view text)
{
    std::vector<uint8_t> data;
    // Two bytes per character plus the terminator. Characters above 0xFFFF take four bytes, so the
    // vector may still grow.
    data.reserve((text.size() + 1) * 2);
    for (wchar_t wc : text) {
        auto cp = static_cast<char32_t>(wc);
        // UTF-16 cannot express anything above 0x10FFFF, so such a value becomes the replacement
        // character U+FFFD.
        if (cp > 0x10FFFF)
            cp = 0xFFFD;
        if (cp >= 0x10000) {
            // Splits the character into a surrogate pair. U+1F600 leaves 0xF600; its upper bits
            // 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            appendUtf16(&data, static_cast<char16_t>(0xD800 + (cp >> 10)));
            appendUtf16(&data, static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            appendUtf16(&data, static_cast<char16_t>(cp));
        }
    }
    // The terminating zero is part of the stored data, so an empty text takes two bytes.
    appendUtf16(&data, 0);
    return data;
}

std::wstring registryStringFromData(const std::vector<uint8_t>& data)
{
    std::wstring text;
    // An odd last byte is left out. Reading stops at the first zero unit, so the terminator may be
    // missing, and anything after it is ignored.
    const size_t units = data.size() / 2;
    for (size_t i = 0; i < units; ++i) {
        const char16_t unit = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        if (unit == 0)
            break;
        // The index check keeps the second unit inside the data. A high surrogate without a
        // matching low one is not an error: it is passed through as a single character.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
            const char16_t low = static_cast<char16_t>(data[2 * i + 2] | (data[2 * i + 3] << 8));
            if (low >= 0xDC00 && low < 0xE000) {
                // Reverses registryStringData: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600. The extra step of i skips the low unit already used.
                text.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
                ++i;
                continue;
            }
        }
        text.push_back(static_cast<wchar_t>(unit));
    }
    return text;
}

uint32_t RegistryKey::open(RegistryHive hive, std::wstring_view subKey, RegistryKey* key, RegistryAccess access)
{
    // Closed before the checks, so a failed open does not leave the key on its former target.
    key->close();
    const std::vector<std::wstring> segments = splitKeyPath(subKey);
    const std::wstring path = joinKeyPath(segments);
    if (!validSegments(segments))
        return Error::InvalidParameter;
    if (const uint32_t fault = Faults::take("registry.openKey", keyTarget(hive, path)))
        return fault;

    int64_t id = 0;
    // The root opens without a look at the database, so it succeeds even before the hive file
    // exists.
    if (!segments.empty()) {
        Hive db;
        if (const uint32_t code = db.openKey(hive, false, segments, &id))
            return code;
    }
    // Tested after the lookup, so a missing key is reported as FileNotFound even to a caller
    // without write permission. The requested access is not stored in the key; it only decides
    // whether this test runs.
    if (access == RegistryAccess::Write && !canWriteHive(hive))
        return Error::AccessDenied;
    key->m_hive = hive;
    key->m_path = path;
    key->m_id = id;
    return Error::Success;
}

uint32_t RegistryKey::create(RegistryHive hive, std::wstring_view subKey, RegistryKey* key, bool* created)
{
    key->close();
    if (created)
        *created = false;
    const std::vector<std::wstring> segments = splitKeyPath(subKey);
    const std::wstring path = joinKeyPath(segments);
    if (!validSegments(segments))
        return Error::InvalidParameter;
    if (const uint32_t fault = Faults::take("registry.createKey", keyTarget(hive, path)))
        return fault;
    // Tested before the hive is opened, so a caller without permission is turned away without
    // waiting for the writer's lock or making a copy.
    if (!canWriteHive(hive))
        return Error::AccessDenied;

    Hive db;
    if (const uint32_t opened = db.open(hive, true))
        return opened;
    int64_t id = 0;
    bool inserted = false;
    // Finds or creates each level in turn, and the id of one is the parent of the next. inserted
    // ends up describing the last segment: for A\B with only A present it is true, with both
    // present false.
    for (const auto& segment : segments) {
        Statement select(db.db(), "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
        select.bind(1, id);
        select.bind(2, fold(segment));
        const int result = select.step();
        if (result == SQLITE_ROW) {
            id = select.integer(0);
            inserted = false;
            continue;
        }
        if (result != SQLITE_DONE)
            return errorFromSqlite(result, db.db());
        Statement insert(db.db(), "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
        insert.bind(1, id);
        // The name keeps the caller's letter case for listings; fold is what lookups and the
        // UNIQUE constraint use.
        insert.bind(2, toUtf8(segment));
        insert.bind(3, fold(segment));
        if (const int step = insert.step(); step != SQLITE_DONE)
            return errorFromSqlite(step, db.db());
        id = sqlite3_last_insert_rowid(db.db());
        inserted = true;
    }
    // Runs even when no key was inserted, so creating the root of a hive without a file still
    // publishes one. The handle is filled in only afterwards, so an id from a discarded copy does
    // not reach the caller.
    if (const uint32_t committed = db.commit())
        return committed;
    key->m_hive = hive;
    key->m_path = path;
    key->m_id = id;
    if (created)
        *created = inserted;
    return Error::Success;
}

// Reports FileNotFound for a missing value, and for the root when the hive has no file; a key
// deleted since it was opened gives KeyDeleted. value is written only on success.
uint32_t RegistryKey::queryValue(std::wstring_view name, RegistryValue* value) const
{
    Hive db;
    if (const uint32_t opened = openForHandle(&db, m_hive, m_id, false))
        return opened == Error::FileNotFound ? Error::FileNotFound : opened;
    Statement select(db.db(), "SELECT name, type, data FROM vals WHERE key = ?1 AND fold = ?2");
    select.bind(1, m_id);
    select.bind(2, fold(name));
    const int result = select.step();
    if (result == SQLITE_DONE)
        return Error::FileNotFound;
    if (result != SQLITE_ROW)
        return errorFromSqlite(result, db.db());
    value->name = select.text(0);
    value->type = static_cast<RegistryType>(select.integer(1));
    value->data = select.blob(2);
    return Error::Success;
}

uint32_t RegistryKey::readString(std::wstring_view name, std::wstring* text) const
{
    RegistryValue value;
    if (const uint32_t result = queryValue(name, &value))
        return result;
    // Both string types are decoded alike; references in an ExpandString value are returned as
    // stored, not expanded.
    if (value.type != RegistryType::String && value.type != RegistryType::ExpandString)
        return Error::UnsupportedType;
    *text = registryStringFromData(value.data);
    return Error::Success;
}

uint32_t RegistryKey::readDword(std::wstring_view name, uint32_t* result) const
{
    RegistryValue value;
    if (const uint32_t error = queryValue(name, &value))
        return error;
    // The size test also guards the four indexed reads below, since setValue stores Dword data of
    // any length. The bytes 01 02 00 00 give 513.
    if (value.type != RegistryType::Dword || value.data.size() != 4)
        return Error::UnsupportedType;
    *result = static_cast<uint32_t>(value.data[0]) | (static_cast<uint32_t>(value.data[1]) << 8)
        | (static_cast<uint32_t>(value.data[2]) << 16) | (static_cast<uint32_t>(value.data[3]) << 24);
    return Error::Success;
}

uint32_t RegistryKey::setValue(std::wstring_view name, RegistryType type, const std::vector<uint8_t>& data)
{
    if (m_id < 0)
        return Error::InvalidHandle;
    if (name.size() > kMaxValueNameLength)
        return Error::InvalidParameter;
    if (const uint32_t fault = Faults::take("registry.setValue", valueTarget(m_hive, m_path, name)))
        return fault;
    Hive db;
    // If the hive file is gone, opening for writing starts an empty copy. For the root the value
    // then goes into a new hive; for another key the check finds no row and returns KeyDeleted,
    // and the copy is dropped.
    if (const uint32_t opened = openForHandle(&db, m_hive, m_id, true))
        return opened;
    // An overwrite keeps the value's place and its name's letter case, as Windows does.
    Statement upsert(db.db(),
        "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
        " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    upsert.bind(1, m_id);
    upsert.bind(2, toUtf8(name));
    upsert.bind(3, fold(name));
    upsert.bind(4, static_cast<int64_t>(type));
    upsert.bind(5, data);
    // A failed step returns before commit, so the published hive keeps the former value.
    if (const int step = upsert.step(); step != SQLITE_DONE)
        return errorFromSqlite(step, db.db());
    return db.commit();
}

uint32_t RegistryKey::setString(std::wstring_view name, std::wstring_view text, RegistryType type)
{
    return setValue(name, type, registryStringData(text));
}

uint32_t RegistryKey::setDword(std::wstring_view name, uint32_t value)
{
    // Stored low byte first, the order readDword expects: 513 becomes 01 02 00 00.
    return setValue(name, RegistryType::Dword,
        { static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24) });
}

uint32_t RegistryKey::deleteValue(std::wstring_view name)
{
    if (m_id < 0)
        return Error::InvalidHandle;
    if (const uint32_t fault = Faults::take("registry.deleteValue", valueTarget(m_hive, m_path, name)))
        return fault;
    Hive db;
    if (const uint32_t opened = openForHandle(&db, m_hive, m_id, true))
        return opened;
    Statement remove(db.db(), "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
    remove.bind(1, m_id);
    remove.bind(2, fold(name));
    if (const int step = remove.step(); step != SQLITE_DONE)
        return errorFromSqlite(step, db.db());
    // Nothing matched, so the call returns before commit and the published file is not replaced by
    // an identical copy.
    if (sqlite3_changes(db.db()) == 0)
        return Error::FileNotFound;
    return db.commit();
}

uint32_t RegistryKey::subKeyNames(std::vector<std::wstring>* names) const
{
    names->clear();
    Hive db;
    // For the root, a hive without a file simply has no subkeys, which is a success with an empty
    // list.
    if (const uint32_t opened = openForHandle(&db, m_hive, m_id, false))
        return opened == Error::FileNotFound ? Error::Success : opened;
    Statement select(db.db(), "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold");
    select.bind(1, m_id);
    int result;
    // Names read before a database failure stay in the list, so the result must be checked before
    // the list is used.
    while ((result = select.step()) == SQLITE_ROW)
        names->push_back(select.text(0));
    return result == SQLITE_DONE ? Error::Success : errorFromSqlite(result, db.db());
}

uint32_t RegistryKey::values(std::vector<RegistryValue>* values) const
{
    values->clear();
    Hive db;
    if (const uint32_t opened = openForHandle(&db, m_hive, m_id, false))
        return opened == Error::FileNotFound ? Error::Success : opened;
    // Row order is the order in which the values were first written. Overwriting keeps a value's
    // row, while deleting and setting it again moves it to the end.
    Statement select(db.db(), "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid");
    select.bind(1, m_id);
    int result;
    while ((result = select.step()) == SQLITE_ROW)
        values->push_back({ select.text(0), static_cast<RegistryType>(select.integer(1)), select.blob(2) });
    return result == SQLITE_DONE ? Error::Success : errorFromSqlite(result, db.db());
}

// Removes a key with all its subkeys and their values in one transaction, so a failure halfway
// removes nothing. An empty path resolves to id 0, and the call then clears the whole hive. A
// missing key gives FileNotFound.
uint32_t registryDeleteTree(RegistryHive hive, std::wstring_view subKey)
{
    const std::vector<std::wstring> segments = splitKeyPath(subKey);
    if (const uint32_t fault = Faults::take("registry.deleteTree", keyTarget(hive, joinKeyPath(segments))))
        return fault;
    Hive db;
    int64_t id = 0;
    if (const uint32_t code = db.openKey(hive, true, segments, &id))
        return code;
    // Starts with the key itself and keeps adding the children of the rows found so far. Each key
    // has one parent, so UNION ALL meets no duplicates.
    static constexpr const char* kSubtree = "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys "
                                            "JOIN tree ON keys.parent = tree.id) ";
    // Values go first because the walk needs the rows in keys: once those are deleted, the tree
    // would consist of the starting id alone and the values of the subkeys would stay behind.
    Statement values(db.db(), (std::string(kSubtree) + "DELETE FROM vals WHERE key IN tree").c_str());
    values.bind(1, id);
    if (const int step = values.step(); step != SQLITE_DONE)
        return errorFromSqlite(step, db.db());
    Statement keys(db.db(), (std::string(kSubtree) + "DELETE FROM keys WHERE id IN tree").c_str());
    keys.bind(1, id);
    if (const int step = keys.step(); step != SQLITE_DONE)
        return errorFromSqlite(step, db.db());
    return db.commit();
}

// Deletes a single key with its values. The root and a key that still has subkeys are refused with
// AccessDenied; registryDeleteTree is the call that takes subkeys along.
uint32_t registryDeleteKey(RegistryHive hive, std::wstring_view subKey)
{
    const std::vector<std::wstring> segments = splitKeyPath(subKey);
    if (const uint32_t fault = Faults::take("registry.deleteKey", keyTarget(hive, joinKeyPath(segments))))
        return fault;
    if (segments.empty())
        return Error::AccessDenied;
    Hive db;
    int64_t id = 0;
    if (const uint32_t code = db.openKey(hive, true, segments, &id))
        return code;
    // One row is enough to refuse. The check runs under the writer's lock, so no other writer can
    // add a subkey between it and the deletion.
    Statement children(db.db(), "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
    children.bind(1, id);
    const int child = children.step();
    if (child == SQLITE_ROW)
        return Error::AccessDenied;
    if (child != SQLITE_DONE)
        return errorFromSqlite(child, db.db());
    // The tables have no foreign key between them, so the values must be deleted explicitly or
    // their rows would remain without a key.
    Statement values(db.db(), "DELETE FROM vals WHERE key = ?1");
    values.bind(1, id);
    Statement key(db.db(), "DELETE FROM keys WHERE id = ?1");
    key.bind(1, id);
    if (const int step = values.step(); step != SQLITE_DONE)
        return errorFromSqlite(step, db.db());
    if (const int step = key.step(); step != SQLITE_DONE)
        return errorFromSqlite(step, db.db());
    return db.commit();
}

} // namespace Platform
