// The files of a device layout that the engine's tests build in a temporary
// folder: <root>/conf for the configuration and the application list,
// <root>/lib/libhostbridge_device.so for the stand-in binding library.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace DeviceTest {

// Where the executor looks for the binding library, below the layout's root.
inline std::string BindingLibrary(const ZokTest::TempDir& root)
{
    return root.File("lib/libhostbridge_device.so");
}

// The stand-in library, or the one named.
inline void InstallBindingLibrary(const ZokTest::TempDir& root, const std::string& library = ZOK_TEST_BINDING_SO)
{
    root.MakeDir("conf");
    root.MakeDir("lib");
    std::filesystem::copy_file(library, BindingLibrary(root), std::filesystem::copy_options::overwrite_existing);
    chmod(BindingLibrary(root).c_str(), 0700);
}

// "zok_offload.conf" with members (a JSON object's inside) for the link on
// loopback, port.
inline void WriteOffloadConf(const ZokTest::TempDir& root, int port, const std::string& members)
{
    root.Write("conf/zok_offload.conf", "{\"listen_ip\": \"127.0.0.1\", \"communication_port\": " +
                                           std::to_string(port) + ", \"target_tls_switch\": 0" + members + "}");
}

// The binding library, an empty application list and "zok_offload.conf".
inline void InstallDeviceFiles(const ZokTest::TempDir& root, int port, const std::string& members)
{
    InstallBindingLibrary(root);
    WriteOffloadConf(root, port, members);
    root.Write("conf/zok_executor_list.info", "[]");
    root.Write("conf/.info.lock", "");
}

}  // namespace DeviceTest
