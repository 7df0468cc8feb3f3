/*
 * Judges one scope's installation record and, when it is unusable, removes what was registered for
 * it. The record is read first, and both the verdict and the product name come from that copy,
 * because the first removal clears the record itself. False covers a missing, unreadable or still
 * usable record as well as a failed removal; reason is filled only once the record has been judged
 * stale.
 */
#include "staleinstallation.h"

#include "autostartrunvalues.h"
#include "installationrecord.h"
#include "installscoperesolution.h"
#include "notifiershortcut.h"
#include "operationerror.h"
#include "programsandfeatures.h"

namespace UpdateCore {
bool StaleInstallation::clearStaleInstallationStateIfInvalid(InstallScope scope, QString* reason, QString* error)
{
    setError(reason, QString());
    setError(error, QString());
    // A record that cannot be read is not known to be stale: nothing is cleared.
    QString readError;
    const InstallationState state = InstallationRecord::readInstallationStateExact(scope, &readError);
    if (!state.found)
        return fail(error, readError);
    QString judgement;
    if (installationStateLooksUsable(state, &judgement))
        return false;
    setError(reason, judgement);

    // Best effort: every registration is removed even when an earlier removal failed.
    const QString product = programsAndFeaturesDisplayName(state);
    bool ok = true;
    QString firstMessage;
    // The flag is kept apart from the text, so a removal that fails without a message still
    // counts.
    const auto record = [&](bool removed, const QString& message) {
        if (!removed) {
            ok = false;
            if (firstMessage.isEmpty())
                firstMessage = message;
        }
    };
    QString message;
    // The message goes in by reference, so record sees what the removal wrote to it, whichever
    // argument is evaluated first.
    record(InstallationRecord::clearInstallationState(scope, &message), message);
    // Emptied before each step, so a failure without text cannot repeat the previous step's
    // message.
    message.clear();
    record(AutoStartRunValues::unregisterUpdaterBackgroundAutoStart(scope, &message), message);
    message.clear();
    record(AutoStartRunValues::unregisterNotifierAutoStart(scope, &message), message);
    message.clear();
    record(NotifierShortcut::removeNotifierToastShortcut(scope, &message), message);
    message.clear();
    record(unregisterProgramsAndFeatures(product, scope, &message), message);
    if (ok)
        return true;
    setError(
        error, firstMessage.isEmpty() ? QStringLiteral("Failed to clear the stale installation state.") : firstMessage);
    return false;
}

} // namespace UpdateCore
