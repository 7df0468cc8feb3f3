#include "servicehost.h"

#include <platform/platform.h>
#include <platform/services.h>

int main(int argc, char** argv)
{
    // Reads the state root among others: without it a service's dispatcher looks for its record
    // in the wrong place and refuses, so a started service would never report.
    Platform::initializeProcess();
    // Before any thread exists, so every thread inherits the mask and stops reach the dispatcher.
    Platform::Services::blockServiceControlSignals();
    return kestradMain(argc, argv);
}
