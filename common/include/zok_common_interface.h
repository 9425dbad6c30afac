// The common library's chief header: every public header of libzok_common,
// and the close-on-exec helper that each including unit carries inline.
#pragma once

#include <fcntl.h>

#include <cerrno>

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
