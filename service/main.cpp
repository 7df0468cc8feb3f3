#include "servicehost.h"

#include "programstartup.h"
#include "updatelogger.h"

#include <platform/eventreport.h>
#include <platform/platform.h>

int main(int argc, char** argv)
{
    // Reads the state root among others: without it a service's dispatcher looks for its record
    // in the wrong place and refuses, so a started service would never report.
    Platform::initializeProcess();
    UpdateCore::keepDiagnosticsOffTheTerminal();
    // Before anything is made: a mistyped state root must not become a fresh machine.
    if (std::wstring problem; !Platform::stateRootExists(&problem))
        return UpdateCore::refuseToStart(QStringLiteral("Kestrad"), QString::fromStdWString(problem));
    // What the platform refused on the program's behalf (a planted file, a held lock) goes to its log.
    Platform::setEventReporter(
        [](const std::wstring& line) { UpdateCore::UpdateLogger::log(QString::fromStdWString(line)); });
    return kestradMain(argc, argv);
}
