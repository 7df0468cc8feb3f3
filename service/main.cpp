#include "servicehost.h"

#include <platform/services.h>

int main(int argc, char** argv)
{
    // Before any thread exists, so every thread inherits the mask and stops reach the dispatcher.
    Platform::Services::blockServiceControlSignals();
    return kestradMain(argc, argv);
}
