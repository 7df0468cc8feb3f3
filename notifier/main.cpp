#include "notifierentry.h"

#include "programstartup.h"
#include "updatelogger.h"

#include <platform/eventreport.h>
#include <platform/platform.h>

int main(int argc, char** argv)
{
    Platform::initializeProcess();
    UpdateCore::keepDiagnosticsOffTheTerminal();
    // Before anything is made: a mistyped state root must not become a fresh machine.
    if (std::wstring problem; !Platform::stateRootExists(&problem))
        return UpdateCore::refuseToStart(QStringLiteral("Vellion"), QString::fromStdWString(problem));
    // What the platform refused on the program's behalf (a planted file, a held lock) goes to its log.
    Platform::setEventReporter(
        [](const std::wstring& line) { UpdateCore::UpdateLogger::log(QString::fromStdWString(line)); });
    return runNotifier(argc, argv);
}
