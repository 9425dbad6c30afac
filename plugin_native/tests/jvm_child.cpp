/*
 * Forks a child that creates a JVM, runs the body and sends the body's text back through a pipe;
 * the parent reads the pipe to its end, then reaps the child and keeps its exit code. A failed
 * pipe or fork returns exitCode -1 and empty output without running the body.
 */
#include "jvm_child.h"

#include <jni.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "zok_unique_fd.h"

namespace ZokTest {
namespace {

// Exit code of a child whose JVM could not be created, kept apart from 0 for a body that ran to
// its end.
constexpr int kJvmFailed = 3;

bool CreateJvm(const std::string& classPath)
{
    std::string classPathOption = "-Djava.class.path=" + classPath;
    JavaVMOption options[2];
    options[0].optionString = const_cast<char*>(classPathOption.c_str());
    options[1].optionString = const_cast<char*>("-Xmx64m");
    JavaVMInitArgs args;
    std::memset(&args, 0, sizeof(args));
    args.version = JNI_VERSION_1_8;
    args.nOptions = 2;
    args.options = options;
    JavaVM* vm = nullptr;
    void* env = nullptr;
    if (JNI_CreateJavaVM(&vm, &env, &args) != JNI_OK) {
        return false;
    }
    // The creating thread is detached, so the body starts on a thread not attached to the JVM.
    vm->DetachCurrentThread();
    return true;
}

void WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        // Stops on an error or a zero-byte write; the parent then reads shortened output.
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

JvmChildResult RunWithJvm(const std::string& classPath, const std::function<std::string()>& body)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    Zok::UniqueFd readEnd(fds[0]);
    Zok::UniqueFd writeEnd(fds[1]);
    pid_t child = fork();
    if (child == 0) {
        readEnd.Reset();
        if (!CreateJvm(classPath)) {
            _exit(kJvmFailed);
        }
        WriteAll(writeEnd.Get(), body());
        // No JVM shutdown and no exit handlers: the child ends here.
        _exit(0);
    }
    // The parent must close its own write end, or its read would never see end of file when the
    // child exits.
    writeEnd.Reset();
    JvmChildResult result;
    if (child < 0) {
        return result;
    }
    char chunk[4096];
    ssize_t n;
    while ((n = read(readEnd.Get(), chunk, sizeof(chunk))) > 0) {
        result.output.append(chunk, static_cast<size_t>(n));
    }
    int status = 0;
    // A child ended by a signal keeps exitCode at -1.
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace ZokTest
