#pragma once

#include <cstdint>
#include <string>

namespace Platform {

// One synchronous HTTPS GET (the uninstaller's WinHTTP request). The server's certificate must chain to
// the machine trust store: the system CAs plus the administrator's PEM files. No proxy, no
// redirects, no switch that ignores certificate errors.
struct HttpsGetRequest {
    std::wstring host;
    uint16_t port = 443;
    std::wstring pathAndQuery; // begins with "/"; sent as given
    std::wstring userAgent;
    uint32_t resolveTimeoutMs = 0; // 0: no limit of its own
    uint32_t connectTimeoutMs = 0;
    uint32_t sendTimeoutMs = 0;
    uint32_t receiveTimeoutMs = 0;
};

// 0 when a response arrived (its status in *httpStatus; the body is discarded), else a Windows error:
// 87 for a request that cannot form a URL, 1460 for a time-out, 1117 for any other transport failure.
uint32_t httpsGet(const HttpsGetRequest& request, long* httpStatus = nullptr);

// What every HTTPS transfer of the updater sets on a libcurl easy handle (a CURL*): HTTPS only,
// never a proxy (the environment's proxy variables do not apply), no signals, no wait for a name
// lookup that a transfer abandons, and the peer and its host name verified against the trust
// bundle that applyTrustBundle sets.
void applySecureTransferOptions(void* curlEasyHandle);

// The certificate authorities a transfer trusts: a PEM text (MachineTrustStore::bundle()), copied
// into the handle.
void applyTrustBundle(void* curlEasyHandle, const std::string& bundle);

// libcurl's process-wide set-up, done once by the first caller of any thread.
void initializeCurl();

} // namespace Platform
