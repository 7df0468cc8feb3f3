#pragma once

#include <cstddef>
#include <cstdint>

// Embedded RCDATA resources of the running program: files that the build links into an
// executable (cmake: zentrova_embed_resource) and that the program finds by number. Only the
// executable's own resources are visible; a library carries none.
namespace Platform {

struct ResourceBytes {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// The resource of that number: 0 with its bytes (an empty resource has size 0), or 1814 when the
// running program carries none of that number.
uint32_t findResource(uint32_t id, ResourceBytes* bytes);

// Called before main by the source the build generates for each resource; a second resource of
// the same number is refused (false), as a resource compiler refuses a duplicate.
bool registerResource(uint32_t id, const uint8_t* data, size_t size);

} // namespace Platform
