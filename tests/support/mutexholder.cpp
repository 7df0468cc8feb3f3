/*
 * Drives a helper process over its standard streams: start passes the mutex name and reads one
 * line of reply, release closes the helper's input and waits for it to end, and kill ends it by
 * force.
 */
#include "mutexholder.h"

MutexHolder::~MutexHolder()
{
    if (m_process.state() != QProcess::NotRunning)
        kill();
}

qint64 MutexHolder::start(const QString& mutexName, Platform::MutexAccess access)
{
    QStringList arguments { QStringLiteral("mutex-hold"), mutexName };
    if (access == Platform::MutexAccess::Administrators)
        arguments << QStringLiteral("administrators");
    m_process.start(QStringLiteral(ZENTROVA_TEST_HELPER), arguments);
    if (!m_process.waitForStarted(60000))
        return -1;
    // The reply may arrive in pieces, so the wait repeats until a whole line is there, with 60
    // seconds for each piece.
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(60000))
            return -1;
    }
    bool ok = false;
    const qint64 result = m_process.readLine().trimmed().toLongLong(&ok);
    return ok ? result : -1;
}

bool MutexHolder::release()
{
    m_process.closeWriteChannel();
    return m_process.waitForFinished(60000) && m_process.exitCode() == 0;
}

bool MutexHolder::kill()
{
    m_process.kill();
    return m_process.waitForFinished(60000);
}
