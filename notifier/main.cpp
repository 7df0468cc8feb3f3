#include "notifierentry.h"

#include <platform/platform.h>

int main(int argc, char** argv)
{
    Platform::initializeProcess();
    return runNotifier(argc, argv);
}
