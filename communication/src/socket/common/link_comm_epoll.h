// Level-triggered epoll registration; an event's user data is its descriptor.
#pragma once

namespace Zok::Offload::Socket {

// epoll_ctl(EPOLL_CTL_ADD) of fd with the event mask; its result (0, or -1 after an error line).
int AddEpollEvent(int epollFd, int fd, unsigned events);
// epoll_ctl(EPOLL_CTL_DEL) of fd; a failure is only logged (warning).
void DeleteEpollEvent(int epollFd, int fd, unsigned events);

}  // namespace Zok::Offload::Socket
