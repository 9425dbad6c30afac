/*
 * Thin wrappers over epoll_ctl that add or remove a descriptor with its event mask, storing the
 * descriptor itself as the event's user data and logging each failure.
 */
#include "link_comm_epoll.h"

#include <sys/epoll.h>

#include <cerrno>

#include "zok_log.h"

namespace Zok::Offload::Socket {

int AddEpollEvent(int epollFd, int fd, unsigned events)
{
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    int ret = epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
    if (ret != 0) {
        // errno is saved first because building the log line may change it.
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]AddEpollEvent failed. epollFd=" << epollFd << " fd=" << fd << " epollState=" << events
                      << ", errno:" << err;
    }
    return ret;
}

void DeleteEpollEvent(int epollFd, int fd, unsigned events)
{
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, &event) != 0) {
        int err = errno;
        ZOK_LOG_WARN << "[LINK]DeleteEpollEvent failed. epollFd=" << epollFd << " fd=" << fd << " epollState=" << events
                     << ", errno:" << err;
    }
}

}  // namespace Zok::Offload::Socket
