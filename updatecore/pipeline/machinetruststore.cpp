#include "machinetruststore.h"

#include "updatelogger.h"

#include <platform/errors.h>

#include <QDir>
#include <QMutex>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>

namespace UpdateCore {
namespace {

// The system list names most certificates twice (the bundle and one file each); every
// connection adds the whole list to its certificate store, so each is kept once.
QList<QSslCertificate> withoutRepeats(const QList<QSslCertificate>& certificates)
{
    QList<QSslCertificate> unique;
    QSet<QSslCertificate> seen;
    for (const QSslCertificate& certificate : certificates) {
        if (!seen.contains(certificate)) {
            seen.insert(certificate);
            unique.append(certificate);
        }
    }
    return unique;
}

QString reasonText(const Platform::SkippedTrustEntry& entry)
{
    using Reason = Platform::SkippedTrustEntry::Reason;
    switch (entry.reason) {
    case Reason::Link:
        return QStringLiteral("a link, which is never followed");
    case Reason::NotAFile:
        return QStringLiteral("not a regular file");
    case Reason::TooLarge:
        return QStringLiteral("larger than %1 bytes").arg(QString::number(Platform::kMaxTrustFileBytes));
    case Reason::NoCertificate:
        return QStringLiteral("holds no certificate");
    case Reason::Unreadable:
        break;
    }
    return QStringLiteral("unreadable: %1").arg(QString::fromStdWString(Platform::systemMessage(entry.error)));
}

QString pathText(const Platform::SkippedTrustEntry& entry)
{
    return QDir::toNativeSeparators(QString::fromStdWString(entry.path));
}

} // namespace

QString describeSkippedTrustEntries(const std::vector<Platform::SkippedTrustEntry>& skipped)
{
    QStringList parts;
    for (const Platform::SkippedTrustEntry& entry : skipped)
        parts.append(QStringLiteral("%1 (%2)").arg(pathText(entry), reasonText(entry)));
    return parts.join(QStringLiteral(", "));
}

void logSkippedTrustEntries(const std::vector<Platform::SkippedTrustEntry>& skipped)
{
    // Every attempt reads the store again; one report of the same entries is enough.
    static QMutex mutex;
    static QStringList lastReported;
    QStringList lines;
    for (const Platform::SkippedTrustEntry& entry : skipped)
        lines.append(
            QStringLiteral("trust store entry skipped | path=%1 | reason=%2").arg(pathText(entry), reasonText(entry)));
    {
        const QMutexLocker lock(&mutex);
        if (lines == lastReported)
            return;
        lastReported = lines;
    }
    for (const QString& line : lines)
        UpdateLogger::log(line);
}

bool installMachineTrustStore(QString* error)
{
    if (error)
        error->clear();

    // Rebuilt from the system list each time, so a second call never keeps certificates that an
    // earlier trust folder (another state root) contributed. Reading the system list is slow and
    // it does not change while the process runs.
    static const QList<QSslCertificate> systemCertificates = withoutRepeats(QSslConfiguration::systemCaCertificates());
    Platform::MachineTrustStore store;
    Platform::readMachineTrustStore(&store);
    QList<QSslCertificate> certificates = systemCertificates;
    certificates.append(QSslCertificate::fromData(QByteArray::fromStdString(store.addedCertificates), QSsl::Pem));

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);

    if (!store.skipped.empty()) {
        if (error)
            *error = QStringLiteral("The machine trust store left out %1.")
                         .arg(describeSkippedTrustEntries(store.skipped));
        return false;
    }
    return true;
}

} // namespace UpdateCore
