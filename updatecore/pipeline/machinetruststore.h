#pragma once

#include <QString>

namespace UpdateCore {

// Makes the machine trust store the trust of every TLS connection the process opens later: the
// system CAs plus the PEM certificates ("*.pem", "*.crt") in the platform's trust folder become
// the CA list of the default QSslConfiguration. Called once at process start; calling it again
// replaces what an earlier call added. A missing folder leaves the system CAs alone. A file
// without a certificate fails the call (the readable files are still installed).
bool installMachineTrustStore(QString* error = nullptr);

} // namespace UpdateCore
