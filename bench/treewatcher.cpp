/*
 * Follows a log and an installation root by polling, and writes what it sees to one events file.
 * The run first loads the expected files, records the root's identity and the log's current end,
 * and then creates the ready file. Each pass looks for the stop file, copies new log lines, and
 * checks the tree until it has been found complete once. Both kinds of event in a pass carry the
 * same time.
 */
#include "treewatcher.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace TreeWatcher {

namespace {

long long epochMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct Expected {
    std::string path;
    long long size = 0;
};

bool readExpectation(const QString& file, const QString& root, std::vector<Expected>* list, QString* error)
{
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot read %1.").arg(file);
        return false;
    }
    const std::string base = QFile::encodeName(root).toStdString() + "/";
    // A line without a tab, such as the empty piece after the last newline, or with nothing before
    // the tab is skipped. "120<TAB>bin/app" becomes size 120 and path root/bin/app.
    for (const QByteArray& line : input.readAll().split('\n')) {
        const int tab = line.indexOf('\t');
        if (tab <= 0)
            continue;
        list->push_back({ base + line.mid(tab + 1).toStdString(), line.left(tab).toLongLong() });
    }
    return true;
}

class LogFollower {
public:
    LogFollower(const QString& path, std::FILE* events)
        : m_path(QFile::encodeName(path).toStdString())
        , m_events(events)
    {
        struct stat info { };
        // Text already in the log is skipped. A log that does not exist yet leaves the offset at
        // 0, so it is later reported from its first byte.
        if (::stat(m_path.c_str(), &info) == 0)
            m_offset = info.st_size;
    }

    void poll(long long now)
    {
        struct stat info { };
        if (::stat(m_path.c_str(), &info) != 0 || info.st_size <= m_offset)
            return;
        std::FILE* log = std::fopen(m_path.c_str(), "rb");
        if (!log)
            return;
        std::fseek(log, long(m_offset), SEEK_SET);
        std::vector<char> bytes(size_t(info.st_size - m_offset));
        const size_t got = std::fread(bytes.data(), 1, bytes.size(), log);
        std::fclose(log);
        // Advances by the bytes read, not the size asked for, so a short read leaves the rest to
        // the next poll.
        m_offset += static_cast<long long>(got);
        m_pending.append(bytes.data(), qsizetype(got));
        // Only whole lines are written: after "ab\ncd" the event is "ab", and "cd" stays pending
        // until its newline arrives.
        for (int end = m_pending.indexOf('\n'); end >= 0; end = m_pending.indexOf('\n')) {
            QByteArray line = m_pending.left(end);
            m_pending.remove(0, end + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            std::fprintf(m_events, "%lld\tlog\t%s\n", now, line.constData());
        }
        std::fflush(m_events);
    }

private:
    std::string m_path;
    std::FILE* m_events;
    long long m_offset = 0;
    QByteArray m_pending;
};

} // namespace

int run(const Settings& settings, QString* error)
{
    std::vector<Expected> expected;
    if (!readExpectation(settings.expectation, settings.root, &expected, error))
        return 1;
    const std::string root = QFile::encodeName(settings.root).toStdString();
    struct stat original { };
    if (::stat(root.c_str(), &original) != 0) {
        *error = QStringLiteral("The root %1 does not exist.").arg(settings.root);
        return 1;
    }
    std::FILE* events = std::fopen(QFile::encodeName(settings.events).constData(), "w");
    if (!events) {
        *error = QStringLiteral("Cannot write %1.").arg(settings.events);
        return 1;
    }
    LogFollower follower(settings.log, events);
    QFile ready(settings.readyFile);
    ready.open(QIODevice::WriteOnly);
    ready.close();

    const std::string stopFile = QFile::encodeName(settings.stopFile).toStdString();
    const long long deadline = epochMs() + 1000LL * settings.timeoutSeconds;
    size_t done = 0;
    bool finished = false;
    for (;;) {
        struct stat info { };
        // Looked up before the log is polled, so lines written before the stop file appeared are
        // still copied in the last pass.
        const bool stopping = ::stat(stopFile.c_str(), &info) == 0;
        const long long now = epochMs();
        follower.poll(now);
        // Files once complete stay so, so each poll resumes at the first file still missing.
        if (!finished && ::stat(root.c_str(), &info) == 0
            && (info.st_ino != original.st_ino || info.st_dev != original.st_dev)) {
            // lstat keeps a symbolic link from counting as the regular file. With three files
            // expected and the third still short, done stays at 2 and the next pass starts there.
            // An empty list is complete as soon as the root is replaced.
            while (done < expected.size() && ::lstat(expected[done].path.c_str(), &info) == 0 && S_ISREG(info.st_mode)
                && info.st_size == expected[done].size)
                ++done;
            if (done == expected.size()) {
                finished = true;
                std::fprintf(events, "%lld\ttree-finished\n", now);
                std::fflush(events);
            }
        }
        // Comes before the deadline check, so a stop seen in a late pass still returns 0, whether
        // or not the tree was finished.
        if (stopping)
            break;
        if (now > deadline) {
            std::fclose(events);
            *error = QStringLiteral("Timed out after %1 s.").arg(settings.timeoutSeconds);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fclose(events);
    return 0;
}

} // namespace TreeWatcher
