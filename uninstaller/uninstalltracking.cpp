/*
 * Reports an uninstall step as one HTTPS GET whose path and query carry the event, result, version
 * and a hashed machine id. TrackUninstallEvent first builds the request path, then reads the
 * endpoint from machine policy or the built-in default, and sends only when that setting parses.
 * The text values pass through PercentEncodeUtf8, so their content cannot add or split query
 * fields. No state is kept between calls, and the caller learns nothing of the outcome.
 */
#include "uninstalltracking.h"

#include "pathprimitives.h"

#include <platform/faults.h>
#include <platform/httpsget.h>
#include <platform/registry.h>
#include <platform/sha256.h>
#include <platform/text.h>
#include <product/productnames.h>

#include <cwctype>

namespace Uninstaller {
namespace {

constexpr int kTrackingTimeoutMs = 1000;

// Hashes the machine GUID so the raw registry value is not sent. Lower-casing first gives the same
// id for "AB-1" and "ab-1". A missing GUID, or a hash that is not 64 hex digits, yields "unknown".
std::string machineId()
{
    std::wstring guid = TrimWide(
        ReadRegistryString(Platform::RegistryHive::LocalMachine, Product::kMachineGuidKey, Product::kMachineGuidValue));
    if (guid.empty())
        return "unknown";
    const std::string hash = Platform::sha256Hex(WideToUtf8(ToLower(guid)));
    return hash.size() == 64 ? hash : std::string("unknown");
}

bool isHostCharacter(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'.' || c == L'-'
        || c == L'_';
}

} // namespace

// Leaves endpoint untouched on failure; a null endpoint makes this a pure syntax check.
bool ParseTrackingEndpoint(const std::wstring& text, TrackingEndpoint* endpoint)
{
    const std::wstring value = TrimWide(text);
    std::wstring host = value;
    std::wstring port;
    if (!value.empty() && value.front() == L'[') {
        // An IPv6 literal: "[::1]" or "[::1]:8443".
        const size_t close = value.find(L']');
        if (close == std::wstring::npos)
            return false;
        host = value.substr(1, close - 1);
        const std::wstring rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != L':')
                return false;
            port = rest.substr(1);
        }
        for (wchar_t c : host)
            if (!std::iswxdigit(static_cast<wint_t>(c)) && c != L':' && c != L'.')
                return false;
    } else {
        if (const size_t colon = value.find(L':'); colon != std::wstring::npos) {
            host = value.substr(0, colon);
            port = value.substr(colon + 1);
            if (port.empty())
                return false;
        }
        for (wchar_t c : host)
            if (!isHostCharacter(c))
                return false;
    }
    if (host.empty())
        return false;
    uint32_t number = 443;
    if (!port.empty()) {
        // Five digits reach at most 99999, so the sum below cannot overflow before the range
        // check.
        if (port.size() > 5)
            return false;
        number = 0;
        for (wchar_t c : port) {
            if (c < L'0' || c > L'9')
                return false;
            number = number * 10 + static_cast<uint32_t>(c - L'0');
        }
        if (number == 0 || number > 65535)
            return false;
    }
    if (endpoint)
        *endpoint = TrackingEndpoint { host, static_cast<uint16_t>(number) };
    return true;
}

bool ReadTrackingEndpoint(TrackingEndpoint* endpoint)
{
    const std::wstring policy = TrimWide(ReadRegistryString(
        Platform::RegistryHive::LocalMachine, Product::kUpdaterPolicyKey, Product::kTrackingEndpointPolicyValue));
    // Only a blank policy falls back to the default. A malformed one makes the call fail, so a
    // mistyped policy does not send requests to the default host.
    return ParseTrackingEndpoint(policy.empty() ? Platform::fromUtf8(ZENTROVA_TRACKING_ENDPOINT) : policy, endpoint);
}

std::string PercentEncodeUtf8(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : text) {
        // The unsigned value keeps the table index in 0 to 15 for bytes above 0x7F. For example,
        // "é" is the bytes C3 A9 and becomes "%C3%A9".
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')
            || (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (unreserved) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(digits[byte >> 4]);
            encoded.push_back(digits[byte & 0x0F]);
        }
    }
    return encoded;
}

std::wstring BuildTrackingRequestPath(
    const std::wstring& event, const std::wstring& result, const std::wstring& version, const std::wstring& error)
{
    std::wstring versionValue = TrimWide(version);
    if (versionValue.empty() || ToLower(versionValue) == L"unknown")
        versionValue = L"unknown";

    std::string path = "/track/" + PercentEncodeUtf8(event.empty() ? std::string("unknown-event") : WideToUtf8(event));
    path += "?project=" + PercentEncodeUtf8("qovex");
    path += "&mid=" + PercentEncodeUtf8(machineId());
    path += "&version=" + PercentEncodeUtf8(WideToUtf8(versionValue));
    path += "&installer_version=unknown&result=" + PercentEncodeUtf8(WideToUtf8(result));
    // The error text is added only for the exact result "failed"; with other results it is
    // dropped.
    if (result == L"failed" && !TrimWide(error).empty())
        path += "&error=" + PercentEncodeUtf8(WideToUtf8(error));
    return Platform::fromUtf8(path);
}

void TrackUninstallEvent(
    const std::wstring& event, const std::wstring& result, const std::wstring& version, const std::wstring& error)
{
    const std::wstring path = BuildTrackingRequestPath(event, result, version, error);
    TrackingEndpoint endpoint;
    if (path.empty() || !ReadTrackingEndpoint(&endpoint))
        return;
    Platform::HttpsGetRequest request;
    request.host = endpoint.host;
    request.port = endpoint.port;
    request.pathAndQuery = path;
    request.userAgent = Product::kTrackingUserAgent;
    const auto timeoutMs = static_cast<uint32_t>(Platform::machineTimeoutMs("uninstallTracking", kTrackingTimeoutMs));
    // Each phase gets the full limit, so a stalled request can block the uninstaller for longer
    // than one timeout.
    request.resolveTimeoutMs = timeoutMs;
    request.connectTimeoutMs = timeoutMs;
    request.sendTimeoutMs = timeoutMs;
    request.receiveTimeoutMs = timeoutMs;
    Platform::httpsGet(request);
}

} // namespace Uninstaller
