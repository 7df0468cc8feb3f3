#include "machinetruststore.h"

#include <platform/truststore.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>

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

} // namespace

bool installMachineTrustStore(QString* error)
{
    if (error)
        error->clear();

    // Rebuilt from the system list each time, so a second call never keeps certificates that an
    // earlier trust folder (another state root) contributed. Reading the system list is slow and
    // it does not change while the process runs.
    static const QList<QSslCertificate> systemCertificates = withoutRepeats(QSslConfiguration::systemCaCertificates());
    QList<QSslCertificate> certificates = systemCertificates;
    QStringList unreadable;
    const QDir folder(QString::fromStdWString(Platform::trustStoreDirectory()));
    const QStringList names
        = folder.entryList({ QStringLiteral("*.pem"), QStringLiteral("*.crt") }, QDir::Files, QDir::Name);
    for (const QString& name : names) {
        QFile file(folder.filePath(name));
        const QList<QSslCertificate> found = file.open(QIODevice::ReadOnly)
            ? QSslCertificate::fromData(file.readAll(), QSsl::Pem)
            : QList<QSslCertificate>();
        if (found.isEmpty())
            unreadable.append(QDir::toNativeSeparators(file.fileName()));
        certificates.append(found);
    }

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);

    if (!unreadable.isEmpty()) {
        if (error)
            *error = QStringLiteral("The machine trust store holds files without a certificate: %1.")
                         .arg(unreadable.join(QStringLiteral(", ")));
        return false;
    }
    return true;
}

} // namespace UpdateCore
