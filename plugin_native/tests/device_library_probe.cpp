// A device process for tests that hosts the in-process device service
// without a JVM: each line "start" on standard input calls
// ZokOffloadDeviceLibInit and prints its result. It serves until its input
// ends, then returns from main, so the service ends as at a process's exit.
#include <iostream>
#include <string>

#include "zok_offload_device_lib_if.h"

int main()
{
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "start") {
            std::cout << static_cast<int>(ZokOffloadDeviceLibInit()) << std::endl;
        }
    }
    return 0;
}
