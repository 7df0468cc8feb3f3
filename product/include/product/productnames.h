#pragma once

// The product's fixed names: what the installer, the updater library and the uninstaller must spell
// alike for each to find what another wrote. Plain C++ so the uninstaller, which carries no Qt,
// shares them; the library reads them with QString::fromWCharArray or QStringView.
namespace Product {

inline constexpr wchar_t kProductName[] = L"Zentrova";
// Company and product folder under each base folder ("<base>/Zentrova/Zentrova").
inline constexpr wchar_t kCompanyFolder[] = L"Zentrova";
inline constexpr wchar_t kProductFolder[] = L"Zentrova";
// The updater home's folder below the product folder.
inline constexpr wchar_t kUpdaterHomeFolder[] = L"UpdaterBroker";

// Files of an installation and of the updater home.
inline constexpr wchar_t kMainExecutableName[] = L"Zentrova.exe";
inline constexpr wchar_t kServiceExecutableName[] = L"Kestrad.exe";
inline constexpr wchar_t kNotifierExecutableName[] = L"Vellion.exe";
inline constexpr wchar_t kUninstallerExecutableName[] = L"uninstall.exe";
// The install marker, relative to an installation root.
inline constexpr wchar_t kInstallMarkerRelativePath[] = L".Zentrova/install.marker.json";
// The notifier shortcut in the user's Programs folder, and the name an older release used.
inline constexpr wchar_t kShortcutFileName[] = L"Zentrova.lnk";
// An older release kept its shortcuts in a "Zentrova" folder of Programs.
inline constexpr wchar_t kLegacyShortcutFolder[] = L"Zentrova";
inline constexpr wchar_t kLegacyShortcutFileName[] = L"Zentrova Update Notifier.lnk";

// The update service's registered name.
inline constexpr wchar_t kServiceName[] = L"ZentrovaKestrad";

// The installation record, one per hive, and its values.
inline constexpr wchar_t kInstallRecordKey[] = L"SOFTWARE\\Zentrova\\Zentrova";
inline constexpr wchar_t kInstallPathValue[] = L"InstallPath";
inline constexpr wchar_t kInstallScopeValue[] = L"InstallScope";
inline constexpr wchar_t kInstalledVersionValue[] = L"InstalledVersion";
inline constexpr wchar_t kMainExePathValue[] = L"MainExePath";
inline constexpr wchar_t kUpdateChannelValue[] = L"UpdateChannel";
inline constexpr wchar_t kUpdaterHomeValue[] = L"UpdaterHome";
inline constexpr wchar_t kUpdaterInstalledValue[] = L"UpdaterInstalled";
inline constexpr wchar_t kLastUpdateCheckValue[] = L"LastUpdateCheck";
inline constexpr wchar_t kLastSuccessfulUpdateValue[] = L"LastSuccessfulUpdate";

// The Programs and Features entry: the Uninstall key holds one subkey a product, named after it.
inline constexpr wchar_t kUninstallRootKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
inline constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zentrova";
inline constexpr wchar_t kInstallLocationValue[] = L"InstallLocation";
inline constexpr wchar_t kDisplayVersionValue[] = L"DisplayVersion";

// The per-hive Run key and the updater's values in it.
inline constexpr wchar_t kRunKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t kNotifierRunValue[] = L"ZentrovaVellion";
inline constexpr wchar_t kBackgroundRunValue[] = L"ZentrovaUpdateBackground";

// The machine policy the lifecycle tracking honours, and what tracking sends as itself.
inline constexpr wchar_t kUpdaterPolicyKey[] = L"SOFTWARE\\Policies\\Zentrova\\Updater";
inline constexpr wchar_t kManifestUrlPolicyValue[] = L"ManifestUrl";
inline constexpr wchar_t kTrackingEndpointPolicyValue[] = L"TrackingEndpoint";
inline constexpr wchar_t kTrackingUserAgent[] = L"ZentrovaLifecycleTracking/1.0";
// Where Windows keeps the machine identifier that tracking reports.
inline constexpr wchar_t kMachineGuidKey[] = L"SOFTWARE\\Microsoft\\Cryptography";
inline constexpr wchar_t kMachineGuidValue[] = L"MachineGuid";

} // namespace Product
