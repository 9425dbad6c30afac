/*
 * Runs a check in a forked child that gives up root for "nobody", and hands files to that user so
 * the child can reach them.
 */
#include "without_root.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log_message.h"

namespace ZokTest {

int RunWithoutRoot(const std::function<int()>& check)
{
    struct passwd* nobody = getpwnam("nobody");
    if (geteuid() == 0 && nobody == nullptr) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Supplementary groups and the group are dropped first, since after setuid the process
        // could no longer change them; a non-root process keeps its user.
        bool dropped = geteuid() != 0 || (setgroups(0, nullptr) == 0 && setgid(nobody->pw_gid) == 0 &&
                                          setuid(nobody->pw_uid) == 0);
        // The second euid test catches a drop that reported success yet left root.
        int result = dropped && geteuid() != 0 ? check() : 100;
        // _exit skips static destructors and atexit handlers, so the child does not tear down
        // state copied from the parent, such as temporary folders; buffered log lines are flushed
        // first because nothing else would.
        Logging::FlushAll();
        _exit(result);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    // A child ended by a signal gives 200 plus the signal number, e.g. 206 for SIGABRT.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

bool GiveToChildUser(const std::string& path)
{
    if (geteuid() != 0) {
        return true;
    }
    struct passwd* nobody = getpwnam("nobody");
    return nobody != nullptr && chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
}

}  // namespace ZokTest
