#pragma once

#include "platform/fileidentity.h"

#include <cstdint>
#include <string>

namespace Platform {

// Opens an entry as itself (a link is not followed) with the access needed to delete it. Root may delete
// anything here, so the fault table stands in for what Windows refuses: "file.openDelete", target the path.
uint32_t openFileObjectForDelete(const std::wstring& path, FileHandle* handle);

} // namespace Platform
