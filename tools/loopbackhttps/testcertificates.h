#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// Test certificates made with openssl the first time a process asks (nothing checked in that
// expires): a CA, a server leaf for 127.0.0.1 and localhost signed by it, and a self-signed leaf
// for the same names that nothing trusts. Valid for two days from creation.
namespace TestCertificates {

// Where the sets are kept, one per UTC day: the build folder's "test-certificates" unless a
// program chooses its own folder before the first certificate is asked for.
void setStorageFolder(const QString& folder);

struct ServerIdentity {
    QSslCertificate certificate;
    QSslKey key;
    bool isNull() const { return certificate.isNull() || key.isNull(); }
};

// Empty when the certificates could not be made (see error()).
QByteArray caPem();
ServerIdentity trustedServer();
ServerIdentity untrustedServer();
QString error();

// Puts the CA into the machine trust folder of the current state root, by default as
// "zentrova-test-ca.pem".
bool installCaIntoTrustFolder(QString* error = nullptr, const QString& fileName = QString());

} // namespace TestCertificates
