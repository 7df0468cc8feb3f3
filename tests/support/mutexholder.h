#pragma once

#include <platform/namedmutex.h>

#include <QProcess>
#include <QString>

// Another process holding a named mutex: the test helper's "mutex-hold" command.
class MutexHolder {
public:
    MutexHolder() = default;
    ~MutexHolder();
    MutexHolder(const MutexHolder&) = delete;
    MutexHolder& operator=(const MutexHolder&) = delete;

    // Starts the holder and returns its wait result, or -1 when it did not answer.
    qint64 start(const QString& mutexName, Platform::MutexAccess access = Platform::MutexAccess::Everyone);
    // Lets the holder release the mutex and end.
    bool release();
    // Kills the holder without a release, as a crash would.
    bool kill();
    qint64 processId() const { return m_process.processId(); }

private:
    QProcess m_process;
};
