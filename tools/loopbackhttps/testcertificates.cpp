/*
 * Makes, caches and hands out the certificates that an HTTPS test needs. The first call to any
 * getter runs makeMaterial() once, which loads today's folder of PEM files or has openssl create a
 * set, and the result then stays in memory for the life of the process. Getters read from that one
 * shared value, and the server identities are parsed from PEM text on each call. Failures travel
 * as text in the same value, so an empty CA goes with a filled error(). The storage folder must be
 * chosen before the first getter runs, as later changes are not looked at.
 */
#include "testcertificates.h"

#include <platform/errors.h>
#include <platform/platform.h>
#include <platform/truststore.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cerrno>
#include <mutex>
#include <unistd.h>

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

// Kept as PEM text: parsing it loads Qt's TLS backend, which must wait for an application object
// in a process that has none yet (its plugin loader belongs to the application).
struct IdentityPem {
    QByteArray certificate;
    QByteArray key;
    bool isEmpty() const { return certificate.isEmpty() || key.isEmpty(); }
};

// Either error is empty and all the PEM texts are filled, or error says what failed and caPem is
// empty. The identities may still hold whatever could be read.
struct Material {
    QByteArray caPem;
    IdentityPem trusted;
    IdentityPem untrusted;
    QString error;
};

// Runs in the given folder, so file names in the arguments are relative to it. A program that does
// not start, takes over 30 seconds, crashes or exits non-zero counts as failure; merged channels
// put openssl's stderr into the message.
bool runOpenssl(const QString& folder, const QStringList& arguments, QString* error)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("/usr/bin/openssl"), arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2")
                     .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

// A missing or unreadable file gives the same empty result as an empty one, which load() tests
// for.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

IdentityPem loadIdentity(const QString& folder, const QString& name)
{
    return { readAll(folder + QLatin1Char('/') + name + QStringLiteral(".pem")),
        readAll(folder + QLatin1Char('/') + name + QStringLiteral(".key")) };
}

// The key is read as EC, so this must change together with the key type that generate() requests.
ServerIdentity parsedIdentity(const IdentityPem& pem)
{
    return { QSslCertificate(pem.certificate, QSsl::Pem), QSslKey(pem.key, QSsl::Ec, QSsl::Pem) };
}

bool generate(const QString& folder, QString* error)
{
    QFile config(folder + QStringLiteral("/openssl.cnf"));
    if (!config.open(QIODevice::WriteOnly) || config.write(kOpensslConfig) < 0) {
        *error = QStringLiteral("Cannot write the openssl configuration.");
        return false;
    }
    // Closing flushes the buffered text to disk before openssl, a separate process, reads the
    // file.
    config.close();

    // -nodes leaves the keys unencrypted, since parsedIdentity() passes no pass phrase. With three
    // days of validity and a folder used for one UTC day, a set picked up at 23:59 still has about
    // two days left.
    const QStringList common { QStringLiteral("req"), QStringLiteral("-config"), QStringLiteral("openssl.cnf"),
        QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
        QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"), QStringLiteral("-days"),
        QStringLiteral("3") };
    auto leafArguments = [&](const QString& name) {
        return common
            + QStringList { QStringLiteral("-extensions"), QStringLiteral("leaf_ext"), QStringLiteral("-subj"),
                  QStringLiteral("/CN=localhost"), QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                  QStringLiteral("-out"), name + QStringLiteral(".pem") };
    };
    // The CA comes first because signing the leaf reads ca.pem and ca.key. The stranger gets no
    // -CA and is therefore self-signed. The chain stops at the first failure, so the error
    // describes that step.
    return runOpenssl(folder,
               common
                   + QStringList { QStringLiteral("-extensions"), QStringLiteral("ca_ext"), QStringLiteral("-subj"),
                       QStringLiteral("/CN=Zentrova Test CA"), QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                       QStringLiteral("-out"), QStringLiteral("ca.pem") },
               error)
        && runOpenssl(folder,
            leafArguments(QStringLiteral("leaf"))
                + QStringList { QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"),
                    QStringLiteral("ca.key") },
            error)
        && runOpenssl(folder, leafArguments(QStringLiteral("stranger")), error);
}

Material load(const QString& folder)
{
    Material material;
    material.caPem = readAll(folder + QStringLiteral("/ca.pem"));
    material.trusted = loadIdentity(folder, QStringLiteral("leaf"));
    material.untrusted = loadIdentity(folder, QStringLiteral("stranger"));
    // One missing piece rejects the whole set.
    if (material.caPem.isEmpty() || material.trusted.isEmpty() || material.untrusted.isEmpty()) {
        material.error = QStringLiteral("The test certificates in %1 could not be loaded.").arg(folder);
        material.caPem.clear();
    }
    return material;
}

QString& storageFolder()
{
    static QString folder = QStringLiteral(ZENTROVA_BUILD_DIR "/test-certificates");
    return folder;
}

// Test processes share one set per UTC day under the build folder, valid for three days: making
// them costs a few hundred milliseconds. A set is published by renaming its finished folder into
// place and never changed afterwards, so a process never reads half of one.
Material makeMaterial()
{
    const QString parent = storageFolder();
    const QString folder
        = parent + QLatin1Char('/') + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd"));
    if (QFileInfo::exists(folder)) {
        Material material = load(folder);
        if (material.error.isEmpty())
            return material;
    }
    Material material;
    QDir().mkpath(parent);
    // Made under the same parent as the final folder, so publishing is a rename within one
    // directory. The destructor removes it on the early returns.
    QTemporaryDir scratch(parent + QStringLiteral("/making-XXXXXX"));
    if (!scratch.isValid()) {
        material.error = QStringLiteral("No folder to make the test certificates in.");
        return material;
    }
    if (!generate(scratch.path(), &material.error))
        return material;
    if (QDir().rename(scratch.path(), folder))
        scratch.setAutoRemove(false);
    else if (QFileInfo::exists(folder))
        return load(folder); // another test process published its set first
    // After a successful rename this reads the published folder. If the rename failed and no such
    // folder exists, it reads the scratch copy, which may be deleted afterwards because Material
    // holds the bytes themselves.
    return load(QFileInfo::exists(folder) ? folder : scratch.path());
}

const Material& material()
{
    // Concurrent first callers wait for one run. A failure is kept too, so the process does not
    // try again.
    static std::once_flag once;
    static Material value;
    std::call_once(once, [] { value = makeMaterial(); });
    return value;
}

} // namespace

void setStorageFolder(const QString& folder)
{
    storageFolder() = folder;
}

QByteArray caPem()
{
    return material().caPem;
}

ServerIdentity trustedServer()
{
    return parsedIdentity(material().trusted);
}

ServerIdentity untrustedServer()
{
    return parsedIdentity(material().untrusted);
}

// Asking for the error also triggers the making, so it can be called first.
QString error()
{
    return material().error;
}

namespace {

// The trust folder is the machine's: what failed in it, and who can do it.
QString trustFolderFailure(const QString& what, const QString& cause)
{
    return QStringLiteral("%1: %2; %3")
        .arg(what, cause,
            ::geteuid() == 0 ? QStringLiteral("check that this path of the state root can be written.")
                             : QStringLiteral("the machine's trust folder is root's: run this as root."));
}

} // namespace

bool installCaIntoTrustFolder(QString* errorText, const QString& fileName)
{
    const QByteArray pem = caPem();
    const QString folder = QString::fromStdWString(Platform::trustStoreDirectory());
    QFile file(folder + QLatin1Char('/') + (fileName.isEmpty() ? QStringLiteral("zentrova-test-ca.pem") : fileName));
    QString failure;
    // Each step runs only if those before it succeeded, and the first failure is the one reported.
    // Flushing inside the condition brings out write errors that buffering would otherwise hide
    // until the file closes.
    if (pem.isEmpty())
        failure = error();
    else if (!Platform::makeDirectories(folder.toStdWString()))
        failure = trustFolderFailure(QStringLiteral("Cannot create the trust folder %1").arg(folder),
            QString::fromStdWString(Platform::errorCause(Platform::errorFromErrno(errno != 0 ? errno : EIO))));
    else if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(pem) != pem.size() || !file.flush())
        failure = trustFolderFailure(QStringLiteral("Cannot write %1").arg(file.fileName()), file.errorString());
    // The caller's text is left untouched on success, and a null pointer is accepted.
    if (!failure.isEmpty() && errorText)
        *errorText = failure;
    return failure.isEmpty();
}

} // namespace TestCertificates
