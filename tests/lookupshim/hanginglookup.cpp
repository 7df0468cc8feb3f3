// Preloaded (LD_PRELOAD) into a process under test, it plays two resolvers no test machine has:
// every name under ".hanging.zv.test" never resolves (its lookup blocks for good, as with a name
// server that never answers), and "dualstack.zv.test" resolves to ::1 before 127.0.0.1, so a
// server on IPv4 alone is reached after a refused IPv6 connection. Every other name goes to the
// system's resolver. When ZV_LOOKUP_LOG names a file, each hanging lookup first appends its name
// and a line feed there, so a test knows the lookup has begun.

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {

// Looked up by a test to know that the shim is loaded.
int zv_lookup_shim_loaded = 1;

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

static GetAddrInfo systemGetAddrInfo()
{
    static const auto real = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real;
}

static bool endsWith(const char* text, const char* suffix)
{
    const size_t size = std::strlen(text);
    const size_t suffixSize = std::strlen(suffix);
    return size >= suffixSize && std::strcmp(text + size - suffixSize, suffix) == 0;
}

static void noteHangingLookup(const char* node)
{
    const char* log = std::getenv("ZV_LOOKUP_LOG");
    if (!log || !*log)
        return;
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string line = std::string(node) + "\n";
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

static int numericLookup(const char* address, const char* service, const addrinfo* hints, addrinfo** result)
{
    addrinfo numeric {};
    if (hints)
        numeric = *hints;
    numeric.ai_flags = (numeric.ai_flags | AI_NUMERICHOST) & ~AI_ADDRCONFIG;
    numeric.ai_family = AF_UNSPEC;
    *result = nullptr;
    return systemGetAddrInfo()(address, service, &numeric, result);
}

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    if (node && endsWith(node, ".hanging.zv.test")) {
        noteHangingLookup(node);
        for (;;)
            ::sleep(3600);
    }
    if (node && std::strcmp(node, "dualstack.zv.test") == 0) {
        const int family = hints ? hints->ai_family : AF_UNSPEC;
        addrinfo* v6 = nullptr;
        addrinfo* v4 = nullptr;
        if (family != AF_INET && numericLookup("::1", service, hints, &v6) != 0)
            v6 = nullptr;
        if (family != AF_INET6 && numericLookup("127.0.0.1", service, hints, &v4) != 0)
            v4 = nullptr;
        if (!v6) {
            *result = v4;
            return v4 ? 0 : EAI_NONAME;
        }
        addrinfo* last = v6;
        while (last->ai_next)
            last = last->ai_next;
        last->ai_next = v4;
        *result = v6;
        return 0;
    }
    return systemGetAddrInfo()(node, service, hints, result);
}

} // extern "C"
