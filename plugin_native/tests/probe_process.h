// A test program run in a child process (a Java program under the JDK 17
// java, or one of the C++ probes): the test talks to it through its standard
// input and output. The child is killed and reaped when the object ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "zok_unique_fd.h"

namespace ZokTest {

// The Java heap of a probe unless it asks for more; direct buffers are
// limited to the same size.
constexpr const char* kProbeHeap = "128m";

// "java <main class> <args>" with the binding's jars on the class path and
// the built native libraries on the library path.
std::vector<std::string> JavaCommand(const std::string& mainClass, const std::vector<std::string>& args = {},
                                     const std::string& maxHeap = kProbeHeap);

class ProbeProcess {
public:
    // Runs command (its program by path) in workDir ("" = the test's) with
    // extra "NAME=value" environment entries.
    ProbeProcess(const std::vector<std::string>& command, const std::vector<std::string>& env = {},
                 const std::string& workDir = "");
    ~ProbeProcess();
    ProbeProcess(const ProbeProcess&) = delete;
    ProbeProcess& operator=(const ProbeProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // The next line the program printed, waiting at most timeout for it;
    // false at its end or on time-out.
    bool ReadLine(std::string& line, std::chrono::milliseconds timeout);
    // Sends a line to the program's standard input.
    bool WriteLine(const std::string& line);
    // WriteLine, then ReadLine: "" when no line came.
    std::string Ask(const std::string& line, std::chrono::milliseconds timeout);
    // Closes its standard input and waits for its exit status (-1: killed or
    // still running after the time-out, then killed).
    int Finish(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    Zok::UniqueFd toChild_;
    Zok::UniqueFd fromChild_;
    std::string pending_;
};

}  // namespace ZokTest
