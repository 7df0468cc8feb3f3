#pragma once

#include "productnames.h"

#include <cstddef>
#include <string>

// Layout rules the updater library and the uninstaller must apply alike: the folders the updater works in,
// the siblings it makes beside an installation root and the folders no installation may take. Plain C++ so
// the uninstaller, which carries no Qt, shares them; each side reads its environment its own way and hands
// the values in (empty: unset), and normalizes the paths it gets back.
namespace Product {

// Siblings of an installation root, "<root name><infix><stamp>": the previous files while an update
// replaces them, and a half-placed tree moved aside. The stamp is the UTC time in this format: 17 digits
// until the year 9999, more after it, so a sibling is known by its infix and digits of any count.
inline constexpr wchar_t kBackupSiblingInfix[] = L".backup.";
inline constexpr wchar_t kPartialSiblingInfix[] = L".partial.";
inline constexpr const wchar_t* kRootSiblingInfixes[] = { kBackupSiblingInfix, kPartialSiblingInfix };
inline constexpr char kSiblingStampFormat[] = "yyyyMMddHHmmsszzz";

// The environment variables that name Windows folders: the system's, the machine-wide program and data
// folders, and the user's own. None of them may be an installation root.
inline constexpr const char* kSystemFolderVariables[] = { "SystemRoot" };
inline constexpr const char* kMachineFolderVariables[]
    = { "ProgramFiles", "ProgramFiles(x86)", "CommonProgramFiles", "CommonProgramFiles(x86)", "ProgramData" };
inline constexpr const char* kUserFolderVariables[] = { "USERPROFILE", "HOME", "LOCALAPPDATA", "APPDATA", "TEMP" };

// Calls visit with each of those variables' names, the system's first.
template<typename Visit> void forEachFolderVariable(Visit visit)
{
    for (const char* name : kSystemFolderVariables)
        visit(name);
    for (const char* name : kMachineFolderVariables)
        visit(name);
    for (const char* name : kUserFolderVariables)
        visit(name);
}

// "<base>/Zentrova/Zentrova": the product's folder under a base folder.
inline std::wstring productFolderUnder(const std::wstring& base)
{
    const bool separated = !base.empty() && (base.back() == L'/' || base.back() == L'\\');
    return base + (separated ? L"" : L"/") + kCompanyFolder + L'/' + kProductFolder;
}

// The runtime root: per user under the local application data folder, machine-wide under ProgramData
// ("C:/ProgramData" when unset).
inline std::wstring userRuntimeRoot(const std::wstring& localAppData)
{
    return productFolderUnder(localAppData);
}
inline std::wstring machineRuntimeRoot(const std::wstring& programData)
{
    return productFolderUnder(programData.empty() ? std::wstring(L"C:/ProgramData") : programData);
}

// The default updater home: per user below the user's runtime root; machine-wide below the product's
// folder under the common files folder, else Program Files, else "C:/Program Files".
inline std::wstring userUpdaterHome(const std::wstring& localAppData)
{
    return userRuntimeRoot(localAppData) + L'/' + kUpdaterHomeFolder;
}
inline std::wstring machineUpdaterHome(const std::wstring& commonProgramFiles, const std::wstring& programFiles)
{
    const std::wstring base = !commonProgramFiles.empty() ? commonProgramFiles
        : !programFiles.empty()                           ? programFiles
                                                          : std::wstring(L"C:/Program Files");
    return productFolderUnder(base) + L'/' + kUpdaterHomeFolder;
}

} // namespace Product
