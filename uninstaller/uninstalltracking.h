#pragma once

#include <cstdint>
#include <string>

namespace Uninstaller {

// Where tracking requests go: the "host[:port]" setting shared with the updater library.
struct TrackingEndpoint {
    std::wstring host;
    uint16_t port = 443;
};

// The machine policy value when an administrator set one, else the built-in default. False when the
// setting is not a plain host with an optional port.
bool ReadTrackingEndpoint(TrackingEndpoint* endpoint);
bool ParseTrackingEndpoint(const std::wstring& text, TrackingEndpoint* endpoint);

// RFC 3986 unreserved bytes stay, every other byte becomes "%XX".
std::string PercentEncodeUtf8(const std::string& text);

// "/track/<event>?project=qovex&mid=...&version=...&installer_version=unknown&result=...[&error=...]"
std::wstring BuildTrackingRequestPath(
    const std::wstring& event, const std::wstring& result, const std::wstring& version, const std::wstring& error);

// One synchronous GET to the tracking endpoint; every failure is silent.
void TrackUninstallEvent(
    const std::wstring& event, const std::wstring& result, const std::wstring& version, const std::wstring& error);

} // namespace Uninstaller
