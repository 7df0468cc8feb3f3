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
// no proxy from the environment, no signals, and the peer and its host name verified against the
// machine trust store (copied into the handle, read anew on each call).
void applySecureTransferOptions(void* curlEasyHandle);

// libcurl's process-wide set-up, done once by the first caller of any thread.
void initializeCurl();

} // namespace Platform
