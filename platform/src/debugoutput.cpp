#include "platform/debugoutput.h"

#include "platform/platform.h"
#include "platform/text.h"

#include <fcntl.h>
#include <unistd.h>

namespace Platform {

void outputDebugString(std::wstring_view text)
{
    const std::wstring root = stateRoot();
    if (root.empty() || text.empty())
        return;
    const int fd = ::open(
        toUtf8(root + L"/debug-output.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    // One write per text, so lines of several processes never interleave.
    const std::string bytes = toUtf8(text);
    [[maybe_unused]] const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
}

} // namespace Platform
