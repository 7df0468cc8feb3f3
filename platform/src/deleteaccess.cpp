/*
 * Asks the fault table first, so a nonzero entry is returned before any file object is opened.
 */
#include "platform/deleteaccess.h"

#include "platform/faults.h"

namespace Platform {

uint32_t openFileObjectForDelete(const std::wstring& path, FileHandle* handle)
{
    if (const uint32_t fault = Faults::take("file.openDelete", path); fault != 0)
        return fault;
    return openFileObject(path, true, handle);
}

} // namespace Platform
