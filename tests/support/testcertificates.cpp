/*
 * Makes a throwaway CA and two localhost server identities by running openssl in a temporary
 * folder, then loads them into memory. One server certificate is signed by the CA and the other by
 * its own key, so a client that trusts the CA accepts just the first. The accessors share a single
 * Material, built on first use and kept for the life of the process. A failure is kept as well:
 * caPem() is then empty and error() holds the reason.
 */
#include "testcertificates.h"

#include <platform/truststore.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <mutex>

namespace TestCertificates {
namespace {

const char kOpensslConfig[] = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier = hash
)";

// Either error is empty and the other fields are filled, or error holds the reason and caPem is
// empty.
struct Material {
    QByteArray caPem;
    ServerIdentity trusted;
    ServerIdentity untrusted;
    QString error;
};

bool runOpenssl(const QTemporaryDir& dir, const QStringList& arguments, QString* error)
{
    QProcess process;
    // Lets the commands use bare names such as ca.pem. The channels are merged because openssl
    // reports its errors on standard error, and readAll below has to pick them up.
    process.setWorkingDirectory(dir.path());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("/usr/bin/openssl"), arguments);
    // waitForFinished is also false when the program could not be started, so a missing openssl is
    // reported here too.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2")
                     .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

ServerIdentity loadIdentity(const QTemporaryDir& dir, const QString& name)
{
    ServerIdentity identity;
    // A missing or unreadable file yields empty bytes and so a null certificate or key, which
    // makeMaterial checks for at its end.
    identity.certificate = QSslCertificate(readAll(dir.filePath(name + QStringLiteral(".pem"))), QSsl::Pem);
    identity.key = QSslKey(readAll(dir.filePath(name + QStringLiteral(".key"))), QSsl::Ec, QSsl::Pem);
    return identity;
}

Material makeMaterial()
{
    Material material;
    QTemporaryDir dir;
    if (!dir.isValid()) {
        material.error = QStringLiteral("No temporary folder for the test certificates.");
        return material;
    }
    QFile config(dir.filePath(QStringLiteral("openssl.cnf")));
    if (!config.open(QIODevice::WriteOnly) || config.write(kOpensslConfig) < 0) {
        material.error = QStringLiteral("Cannot write the openssl configuration.");
        return material;
    }
    // QFile buffers its writes, so the text is sure to have reached the file for openssl only
    // after the close.
    config.close();

    // -x509 asks for a finished certificate instead of a request, and -nodes leaves the key
    // unencrypted so that it loads without a passphrase. Two days of validity are enough because
    // each process makes its own set.
    const QStringList common { QStringLiteral("req"), QStringLiteral("-config"), QStringLiteral("openssl.cnf"),
        QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
        QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"), QStringLiteral("-days"),
        QStringLiteral("2") };
    auto leafArguments = [&](const QString& name) {
        return common
            + QStringList { QStringLiteral("-extensions"), QStringLiteral("leaf_ext"), QStringLiteral("-subj"),
                  QStringLiteral("/CN=localhost"), QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                  QStringLiteral("-out"), name + QStringLiteral(".pem") };
    };
    // The order matters: ca.pem and ca.key must exist before the leaf is signed with them. The
    // stranger gets no -CA and is therefore self-signed. The chain stops at the first failure, so
    // error describes that one.
    const bool made
        = runOpenssl(dir,
              common
                  + QStringList { QStringLiteral("-extensions"), QStringLiteral("ca_ext"), QStringLiteral("-subj"),
                      QStringLiteral("/CN=Zentrova Test CA"), QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                      QStringLiteral("-out"), QStringLiteral("ca.pem") },
              &material.error)
        && runOpenssl(dir,
            leafArguments(QStringLiteral("leaf"))
                + QStringList { QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"),
                    QStringLiteral("ca.key") },
            &material.error)
        && runOpenssl(dir, leafArguments(QStringLiteral("stranger")), &material.error);
    if (!made)
        return material;

    // All of it must be in memory before the return, when QTemporaryDir deletes the folder with
    // the keys.
    material.caPem = readAll(dir.filePath(QStringLiteral("ca.pem")));
    material.trusted = loadIdentity(dir, QStringLiteral("leaf"));
    material.untrusted = loadIdentity(dir, QStringLiteral("stranger"));
    if (material.caPem.isEmpty() || material.trusted.isNull() || material.untrusted.isNull()) {
        material.error = QStringLiteral("The test certificates made by openssl could not be loaded.");
        // Without the CA text installCaIntoTrustFolder fails too, instead of installing a CA that
        // has no usable server.
        material.caPem.clear();
    }
    return material;
}

// call_once makes threads that arrive together wait for a single run of openssl. A failed result
// is not tried again, and the reference stays valid because value is static.
const Material& material()
{
    static std::once_flag once;
    static Material value;
    std::call_once(once, [] { value = makeMaterial(); });
    return value;
}

} // namespace

QByteArray caPem()
{
    return material().caPem;
}

ServerIdentity trustedServer()
{
    return material().trusted;
}

ServerIdentity untrustedServer()
{
    return material().untrusted;
}

QString error()
{
    return material().error;
}

bool installCaIntoTrustFolder(QString* errorText)
{
    const QByteArray pem = caPem();
    const QString folder = QString::fromStdWString(Platform::trustStoreDirectory());
    QFile file(folder + QStringLiteral("/zentrova-test-ca.pem"));
    // The steps stop at the first failure, so without a certificate neither the folder nor the
    // file is created.
    const bool written = !pem.isEmpty() && QDir().mkpath(folder)
        && file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(pem) == pem.size();
    if (!written && errorText)
        *errorText = pem.isEmpty() ? error() : QStringLiteral("Cannot write %1.").arg(file.fileName());
    return written;
}

} // namespace TestCertificates
