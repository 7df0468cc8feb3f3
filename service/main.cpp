#include "servicehost.h"

#include <platform/platform.h>

int main(int argc, char** argv)
{
    // Reads the state root among others: without it a service's dispatcher looks for its record
    // in the wrong place and refuses, so a started service would never report.
    Platform::initializeProcess();
    return kestradMain(argc, argv);
}
