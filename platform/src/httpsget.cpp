/*
 * Performs one blocking HTTPS GET with libcurl and reports only the outcome and the HTTP status,
 * throwing the body away. httpsGet checks the request, builds the URL, applies the shared transfer
 * options and the machine's trust bundle, then maps curl's result to a platform error. The two
 * apply functions work on a handle the caller owns and must run before its transfer starts.
 */
#include "platform/httpsget.h"

#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "platform/truststore.h"

#include <curl/curl.h>

#include <mutex>

namespace Platform {
namespace {

// Only characters of names and address literals pass, so a host cannot bring in "/", "?", "#" or
// "@" and change how the URL is split. Non-ASCII names fail as well, since their UTF-8 bytes are
// outside the list.
bool isValidHost(const std::string& host)
{
    if (host.empty())
        return false;
    for (char c : host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
            || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
        if (!allowed)
            return false;
    }
    return true;
}

// Returning fewer bytes than were offered would make curl abort the transfer, and with no callback
// curl would write the body to standard output.
size_t discardBody(char*, size_t size, size_t count, void*)
{
    return size * count;
}

} // namespace

void applySecureTransferOptions(void* curlEasyHandle)
{
    CURL* curl = static_cast<CURL*>(curlEasyHandle);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_PROXY, ""); // the environment's proxy variables do not apply
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A transfer that ends during a name lookup leaves the lookup's thread behind instead of
    // waiting for it: a resolver that hangs would otherwise hold every stop and every deadline.
    curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
    // The first option checks the certificate chain, the second that the certificate matches the
    // host name; either one alone would leave the peer's identity unproven.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
}

void applyTrustBundle(void* curlEasyHandle, const std::string& bundle)
{
    // CURL_BLOB_COPY makes curl keep its own copy, so the bundle string may be destroyed before
    // the transfer runs.
    curl_blob blob { const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_COPY };
    curl_easy_setopt(static_cast<CURL*>(curlEasyHandle), CURLOPT_CAINFO_BLOB, &blob);
}

void initializeCurl()
{
    static std::once_flag initialized;
    std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

uint32_t httpsGet(const HttpsGetRequest& request, long* httpStatus)
{
    if (httpStatus)
        *httpStatus = 0;
    const std::string host = toUtf8(request.host);
    const std::string path = toUtf8(request.pathAndQuery);
    if (!isValidHost(host) || path.empty() || path[0] != '/' || request.port == 0)
        return Error::InvalidParameter;
    const bool ipv6Literal = host.find(':') != std::string::npos && host.front() != '[';
    const std::string url
        = "https://" + (ipv6Literal ? "[" + host + "]" : host) + ":" + std::to_string(request.port) + path;

    initializeCurl();
    CURL* curl = curl_easy_init();
    if (!curl)
        return Error::NotEnoughMemory;
    const std::string agent = toUtf8(request.userAgent);

    MachineTrustStore trust;
    readMachineTrustStore(&trust);
    applySecureTransferOptions(curl);
    applyTrustBundle(curl, trust.bundle());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // A redirect is not followed; its 3xx status is handed to the caller.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    if (!agent.empty())
        curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discardBody);
    // curl's connect timeout includes the name lookup, so the two limits are added: 5000 and 10000
    // give 15000 ms. If a part is zero, the sum is no real bound and the option stays unset.
    const long connectLimit = static_cast<long>(request.resolveTimeoutMs) + request.connectTimeoutMs;
    const long totalLimit = connectLimit + request.sendTimeoutMs + request.receiveTimeoutMs;
    if (request.resolveTimeoutMs && request.connectTimeoutMs)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectLimit);
    if (request.resolveTimeoutMs && request.connectTimeoutMs && request.sendTimeoutMs && request.receiveTimeoutMs)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, totalLimit);

    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    // A 404 or 500 also ends in CURLE_OK, so Success means that an answer arrived, not that it was
    // a good one. The status must be read before the cleanup frees the handle.
    if (result == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);

    if (result == CURLE_OK) {
        if (httpStatus)
            *httpStatus = status;
        return Error::Success;
    }
    if (result == CURLE_OPERATION_TIMEDOUT)
        return Error::Timeout;
    if (result == CURLE_URL_MALFORMAT)
        return Error::InvalidParameter;
    return Error::IoDevice;
}

} // namespace Platform
