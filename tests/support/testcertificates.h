#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// Test certificates made with openssl the first time a test process asks (nothing checked in
// that expires): a CA, a server leaf for 127.0.0.1 and localhost signed by it, and a self-signed
// leaf for the same names that nothing trusts. Valid for two days from creation.
namespace TestCertificates {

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

// Puts the CA into the machine trust folder of the current state root as "zentrova-test-ca.pem".
bool installCaIntoTrustFolder(QString* error = nullptr);

} // namespace TestCertificates
