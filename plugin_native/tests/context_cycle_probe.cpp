// A host process for tests: each line "cycles N" on standard input creates
// and releases a context on the device at 127.0.0.1 N times through the
// public C API and prints "ok", or the first cycle that failed with the
// statuses of its create and release. The device's port comes from the
// zok_user.conf under ZOK_CONFIG_PATH.
#include <iostream>
#include <sstream>
#include <string>

#include "zok_host_offload_if.h"

namespace {

constexpr const char* kDeviceIp = "127.0.0.1";
constexpr uint32_t kDeviceIpSize = 9;

std::string Cycles(int count)
{
    ZokDeviceHandle device = nullptr;
    ZokOffloadStatus added = ZokDeviceGetFromIp(kDeviceIp, &device);
    if (added != ZOK_SUCCESS) {
        added = ZokDeviceAdd(ZOK_DEVICE_TYPE_SOCKET, kDeviceIp, kDeviceIpSize, &device);
    }
    if (added != ZOK_SUCCESS) {
        return "device add " + std::to_string(added);
    }
    for (int cycle = 1; cycle <= count; ++cycle) {
        ZokCtxHandle ctx = nullptr;
        ZokOffloadStatus created = ZokCtxCreate(device, &ctx);
        ZokOffloadStatus released = ctx != nullptr ? ZokCtxRelease(ctx) : ZOK_SUCCESS;
        if (created != ZOK_SUCCESS || released != ZOK_SUCCESS) {
            std::ostringstream failure;
            failure << "cycle " << cycle << " create " << created << " release " << released;
            return failure.str();
        }
    }
    return "ok";
}

}  // namespace

int main()
{
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        int count = 0;
        if (words >> command >> count && command == "cycles") {
            std::cout << Cycles(count) << std::endl;
        }
    }
    return 0;
}
