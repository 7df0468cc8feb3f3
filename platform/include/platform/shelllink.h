#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Shell links (.lnk). A link is a small UTF-8 text file at the link's path:
//   [ZentrovaShellLink]
//   Target=...  Arguments=...  WorkingDirectory=...  Description=...
//   IconLocation=...  IconIndex=N  AppUserModelID=...   (one "Name=value" a line)
// A value never holds a line break. Saving replaces the file atomically; a link (symbolic) at the
// path is replaced as itself, never written through.
//
// The object goes through the steps a shell link object does, each of which can fail through the
// fault table (platform/faults.h) with the given code. Target: the link file's path for save and
// load, empty for the others (so only an entry with an empty or "*" target applies to them):
//   "shellLink.create"          ShellLinkObject::create          (the link object cannot be made)
//   "shellLink.propertyStore"   ShellLinkObject::openPropertyStore
//   "shellLink.prepareValue"    ShellLinkObject::prepareStringValue (the property value cannot be made)
//   "shellLink.storeValue"      ShellLinkObject::setAppUserModelId  (the value cannot be stored)
//   "shellLink.persistFile"     ShellLinkObject::openPersistFile
//   "shellLink.save"            ShellLinkObject::save             link path
//   "shellLink.load"            ShellLinkObject::load             link path
//   "shellLink.getPath"         ShellLinkObject::getPath
namespace Platform {

struct ShellLinkData {
    std::wstring target;
    std::wstring arguments;
    std::wstring workingDirectory;
    std::wstring description;
    std::wstring iconLocation;
    int iconIndex = 0;
    std::wstring appUserModelId; // empty: the property is not set
};

class ShellLinkObject {
public:
    static uint32_t create(ShellLinkObject* link);

    ShellLinkData& data() { return m_data; }
    const ShellLinkData& data() const { return m_data; }

    uint32_t openPropertyStore();
    // A string property value made from the text.
    static uint32_t prepareStringValue(std::wstring_view text, std::wstring* value);
    uint32_t setAppUserModelId(const std::wstring& value);
    uint32_t openPersistFile();

    // Writes the link file (87 for a value holding a line break).
    uint32_t save(const std::wstring& path);
    // Reads a link file (2 when missing, 11 when the file is not a link).
    uint32_t load(const std::wstring& path);
    // The target as stored, never expanded or resolved.
    uint32_t getPath(std::wstring* target) const;

private:
    ShellLinkData m_data;
};

} // namespace Platform
