#pragma once

#include "autostartrunvalues.h"
#include "installationrecord.h"
#include "installscoperesolution.h"
#include "notifiershortcut.h"
#include "programsandfeatures.h"
#include "staleinstallation.h"

namespace UpdateCore {

// One name for the registry-backed units of an installation, so a caller need not know which unit
// holds an operation. It adds nothing of its own: each member is declared and defined in its unit,
//   installationrecord   the record "SOFTWARE\Zentrova\Zentrova" (read, write, clear, scope names)
//   autostartrunvalues   the notifier's and the background updater's Run values
//   notifiershortcut     the notifier's Start-menu shortcut
//   programsandfeatures  the Uninstall entry's key name (its writers are free functions there)
//   staleinstallation    clearing an unusable record with everything registered for it
//   installscoperesolution  the scope of a folder and the usable records
// Nothing is cached: every call goes to the registry again.
class InstallRegistry : public InstallationRecord,
                        public AutoStartRunValues,
                        public NotifierShortcut,
                        public ProgramsAndFeatures,
                        public StaleInstallation,
                        public InstallScopeResolver {
public:
    InstallRegistry() = delete;
};

} // namespace UpdateCore
