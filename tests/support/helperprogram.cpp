#include "helperprogram.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

namespace HelperProgram {

bool copyTo(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile::remove(path);
    if (!QFile::copy(QStringLiteral(ZENTROVA_TEST_HELPER), path))
        return false;
    return QFile::setPermissions(path,
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
            | QFile::ExeOther);
}

bool start(QProcess* process, const QString& path, const QStringList& arguments, bool waitForReady,
    const QStringList& environment)
{
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : environment) {
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        variables.insert(entry.left(equals), entry.mid(equals + 1));
    }
    process->setProcessEnvironment(variables);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start(path, arguments);
    if (!process->waitForStarted(10000))
        return false;
    if (!waitForReady)
        return true;
    while (!process->canReadLine()) {
        if (!process->waitForReadyRead(10000))
            return false;
    }
    return process->readLine().trimmed() == "ready";
}

} // namespace HelperProgram
