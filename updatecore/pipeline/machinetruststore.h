#pragma once

#include <platform/truststore.h>

#include <QString>

#include <vector>

namespace UpdateCore {

// Makes the machine trust store the trust of every Qt TLS connection the process opens later: the
// system CAs plus the PEM certificates ("*.pem", "*.crt") in the platform's trust folder become
// the CA list of the default QSslConfiguration. The folder is read as every transfer of the
// updater reads it (Platform::readMachineTrustStore): never blocking, following no link, bounded.
// Calling it again replaces what an earlier call added. A missing folder leaves the system CAs
// alone. An entry left out fails the call (the readable files are still installed).
bool installMachineTrustStore(QString* error = nullptr);

// "<path> (<why>)" for each entry the trust store left out, joined with ", ".
QString describeSkippedTrustEntries(const std::vector<Platform::SkippedTrustEntry>& skipped);

// Logs each entry the trust store left out, "trust store entry skipped | path=... | reason=...";
// the same entries found again by the next transfer are not logged again.
void logSkippedTrustEntries(const std::vector<Platform::SkippedTrustEntry>& skipped);

} // namespace UpdateCore
