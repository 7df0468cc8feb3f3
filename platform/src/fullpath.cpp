/*
 * Turns a path into an absolute one with forward slashes and without "." or ".." segments, working
 * on the text alone: links are not resolved and the target need not exist. fullPathName cuts off
 * the root with takeRoot, puts the working directory in front when there is no root, then rebuilds
 * the rest segment by segment. An empty string is the failure result throughout.
 */
#include "platform/fullpath.h"

#include "platform/text.h"

#include <climits>
#include <unistd.h>
#include <vector>

namespace Platform {
namespace {

bool isDriveLetter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

bool startsWith(std::wstring_view text, std::wstring_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Splits off the root of an absolute path ("/", "X:/", "//server/share"); the rest is returned relative.
std::wstring takeRoot(std::wstring& path)
{
    // "X:foo" counts as rooted too: it gives "X:/" and leaves "foo". For "X:/a" the rest is "/a",
    // whose leading slash fullPathName later drops as an empty segment.
    if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == L':') {
        std::wstring root = path.substr(0, 2) + L"/";
        path.erase(0, 2);
        return root;
    }
    if (startsWith(path, L"//")) {
        // UNC: the server and share names belong to the root, ".." never climbs above the share.
        size_t end = 2;
        // For "//server/share/dir" the first pass moves end from 2 to 9, past the slash, and the
        // second stops at 14, on the slash, so "/dir" remains.
        for (int component = 0; component < 2 && end < path.size(); ++component) {
            const size_t slash = path.find(L'/', end);
            end = slash == std::wstring::npos ? path.size() : slash + (component == 0 ? 1 : 0);
        }
        std::wstring root = path.substr(0, end);
        path.erase(0, end);
        return root;
    }
    if (startsWith(path, L"/")) {
        return L"/";
    }
    return {};
}

} // namespace

std::wstring currentDirectory()
{
    std::vector<char> buffer(PATH_MAX + 1, '\0');
    if (!::getcwd(buffer.data(), buffer.size()))
        return {};
    return fromUtf8(buffer.data());
}

std::wstring currentModulePath()
{
    std::vector<char> buffer(PATH_MAX + 1, '\0');
    // readlink writes no terminator, so the returned length alone bounds the text.
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0)
        return {};
    return fromUtf8(std::string_view(buffer.data(), static_cast<size_t>(length)));
}

std::wstring fullPathName(std::wstring_view input)
{
    if (input.empty())
        return {};
    std::wstring path(input);
    for (wchar_t& c : path)
        if (c == L'\\')
            c = L'/';

    // The long-path, device and object-manager forms are taken literally, as Windows does.
    if (startsWith(path, L"//?/") || startsWith(path, L"//./") || startsWith(path, L"/?\?/"))
        return path;

    std::wstring root = takeRoot(path);
    if (root.empty()) {
        std::wstring current = currentDirectory();
        if (current.empty())
            return {};
        // With "a/../b" in "/home/u" this gives "/home/u/a/../b", whose root must then be taken
        // again; the result is "/home/u/b".
        path = current + L"/" + path;
        root = takeRoot(path);
    }
    const bool trailingSeparator = !path.empty() && path.back() == L'/';

    std::vector<std::wstring> segments;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(L'/', start);
        if (end == std::wstring::npos)
            end = path.size();
        const std::wstring segment = path.substr(start, end - start);
        // At the root there is nothing to pop, so "/../a" becomes "/a".
        if (segment == L"..") {
            if (!segments.empty())
                segments.pop_back();
        } else if (!segment.empty() && segment != L".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }

    std::wstring result = root;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (!result.empty() && result.back() != L'/')
            result += L'/';
        result += segments[i];
    }
    // A bare root gains no slash here: "//server/share/" comes back as "//server/share".
    if (trailingSeparator && !segments.empty())
        result += L'/';
    return result;
}

} // namespace Platform
