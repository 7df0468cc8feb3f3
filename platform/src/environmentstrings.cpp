/*
 * Replaces %NAME% references in a text with values from the process environment and copies the
 * rest through, including references whose name is unknown.
 */
#include "platform/environmentstrings.h"

#include "platform/text.h"

#include <cstdlib>
#include <optional>
#include <unistd.h>

extern char** environ;

namespace Platform {
namespace {

std::optional<std::wstring> variable(const std::wstring& name)
{
    // An exact match wins; only without one does the scan below accept a name that differs in
    // case, taking the first in environ order.
    if (const char* exact = std::getenv(toUtf8(name).c_str()))
        return fromUtf8(exact);
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view pair(*entry);
        const size_t equals = pair.find('=');
        if (equals != std::string_view::npos && equalsIgnoreCase(fromUtf8(pair.substr(0, equals)), name))
            return fromUtf8(pair.substr(equals + 1));
    }
    return std::nullopt;
}

} // namespace

std::wstring expandEnvironmentStrings(std::wstring_view text)
{
    std::wstring result;
    size_t position = 0;
    while (position < text.size()) {
        const size_t open = text.find(L'%', position);
        if (open == std::wstring_view::npos) {
            result.append(text.substr(position));
            break;
        }
        const size_t close = text.find(L'%', open + 1);
        if (close == std::wstring_view::npos) {
            result.append(text.substr(position));
            break;
        }
        result.append(text.substr(position, open - position));
        const std::wstring name(text.substr(open + 1, close - open - 1));
        // An empty name counts as unknown, so "%%" comes out unchanged.
        const std::optional<std::wstring> value = name.empty() ? std::nullopt : variable(name);
        if (value) {
            result += *value;
            position = close + 1;
        } else {
            // The closing "%" may open the next reference.
            result += L'%' + name;
            // With A set to x and no variable called no, "%no%A%" keeps "%no", resumes at the
            // second "%" and gives "%nox".
            position = close;
        }
    }
    return result;
}

} // namespace Platform
