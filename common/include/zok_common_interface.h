// The common library's chief header: every public header of libzok_common,
// and the small helpers (close-on-exec, directory creation and removal) that
// each including unit carries inline.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "zok_clock.h"
#include "zok_common_config.h"
#include "zok_common_utils.h"
#include "zok_file_replace.h"
#include "zok_log.h"
#include "zok_securec.h"
#include "zok_unique_fd.h"
#include "zok_util.h"

// Certificates, local IPC, application list and users.
#include "cert_verify_cb.h"
#include "zok_app_info_manager.h"
#include "zok_cert_config.h"
#include "zok_common_ipc.h"
#include "zok_common_user_manager.h"
#include "zok_user.h"

// Adds FD_CLOEXEC to the descriptor's flags; false (after a warning) on failure.
inline bool ZokCommonSetFdCloexec(int fd)
{
    // errno is saved at once: building the log line may change it.
    int flags = fcntl(fd, F_GETFD);
    if (flags == -1) {
        int err = errno;
        ZOK_LOG_WARN << "fcntl F_GETFD failed. Fd=" << fd << " err=" << Zok::Common::StringErrno(err);
        return false;
    }
    if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) {
        int err = errno;
        ZOK_LOG_WARN << "fcntl F_SETFD failed. Fd=" << fd << " err=" << Zok::Common::StringErrno(err);
        return false;
    }
    return true;
}

// True when path exists (its mode is left alone) or mkdir with mode makes it;
// false after an error line otherwise.
inline bool ZokCommonCreateDir(const std::string& path, mode_t mode)
{
    if (access(path.c_str(), F_OK) == 0 || mkdir(path.c_str(), mode) == 0) {
        return true;
    }
    int err = errno;
    ZOK_LOG_ERROR << "mkdir failed, path=" << path << ", error:" << Zok::Common::StringErrno(err);
    return false;
}

// Removes an empty directory; false after an error line when rmdir fails.
inline bool ZokCommonRemoveDir(const std::string& path)
{
    if (rmdir(path.c_str()) == 0) {
        return true;
    }
    int err = errno;
    ZOK_LOG_ERROR << "rmdir failed, path=" << path << ", error:" << Zok::Common::StringErrno(err);
    return false;
}
