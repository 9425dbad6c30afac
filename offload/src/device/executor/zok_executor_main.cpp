// zok_executor <tag> | --version
//
// The device program that serves the work queues of one executor tag. The
// daemon starts it with the tag in decimal; "--version" prints the versions.
#include <openssl/ssl.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log_message.h"
#include "offload_executor_manager.h"
#include "offload_op_control_exec.h"
#include "version_record.h"
#include "zok_log.h"

namespace {

// Exit status of a wrong command line (255 as the parent sees it).
constexpr int kBadArguments = -1;

// The tag as a decimal integer: leading blanks, an optional sign, digits;
// what follows the digits is ignored. False when no number starts there.
bool ReadTag(const char* text, int32_t& tag)
{
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    tag = static_cast<int32_t>(value);
    return true;
}

int Run(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "[ERROR] zok_executor start error, argc is %d\n", argc);
        ZOK_LOG_ERROR << "zok_executor start error, argc is " << argc;
        return kBadArguments;
    }
    const Zok::Offload::VersionRecord& version = Zok::Offload::GetVersionRecord();
    if (std::string(argv[1]) == "--version") {
        std::printf("%s\n", Zok::Offload::Device::FormatVersionText(version).c_str());
        return 0;
    }
    ZOK_LOG_INFO << Zok::Offload::Device::FormatVersionLogLine(version);
    int32_t tag = 0;
    if (!ReadTag(argv[1], tag)) {
        return kBadArguments;
    }
    Zok::Offload::Device::ZokOffloadExecutorRoutine(static_cast<uint32_t>(tag));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    Zok::ZokLog::GetInstance().Init(Zok::LOG_TYPE_PROCESS);
    OPENSSL_init_ssl(0, nullptr);
    int status = Run(argc, argv);
    Logging::FlushAll();
    return status;
}
