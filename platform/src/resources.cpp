/*
 * Keeps a process-wide table from numeric ids to byte ranges, with registration and lookup
 * serialized by one mutex.
 */
#include <platform/errors.h>
#include <platform/resources.h>

#include <map>
#include <mutex>

namespace Platform {
namespace {

struct ResourceTable {
    std::mutex mutex;
    std::map<uint32_t, ResourceBytes> entries;
};

// Built on first use: registrations run from static initializers of other translation units.
ResourceTable& table()
{
    static ResourceTable instance;
    return instance;
}

} // namespace

uint32_t findResource(uint32_t id, ResourceBytes* bytes)
{
    ResourceTable& resources = table();
    std::lock_guard<std::mutex> lock(resources.mutex);
    const auto found = resources.entries.find(id);
    if (found == resources.entries.end())
        return Error::ResourceNameNotFound;
    // A null pointer turns the call into a plain test of whether the id is registered.
    if (bytes)
        *bytes = found->second;
    return Error::Success;
}

bool registerResource(uint32_t id, const uint8_t* data, size_t size)
{
    ResourceTable& resources = table();
    std::lock_guard<std::mutex> lock(resources.mutex);
    // emplace leaves an existing entry alone, so the first registration of an id wins and a
    // duplicate returns false.
    return resources.entries.emplace(id, ResourceBytes { data, size }).second;
}

} // namespace Platform
