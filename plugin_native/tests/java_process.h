// A Java program run by the JDK 17 java in a child process, with the
// binding's jars on its class path and the built native libraries on its
// library path: the test talks to it through its standard input and output.
// The child is killed and reaped when the object ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "zok_unique_fd.h"

namespace ZokTest {

class JavaProcess {
public:
    // Runs "java <main class> <args>" with extra "NAME=value" environment entries.
    JavaProcess(const std::string& mainClass, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {});
    ~JavaProcess();
    JavaProcess(const JavaProcess&) = delete;
    JavaProcess& operator=(const JavaProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    // The next line the program printed, waiting at most timeout for it;
    // false at its end or on time-out.
    bool ReadLine(std::string& line, std::chrono::milliseconds timeout);
    // Sends a line to the program's standard input.
    bool WriteLine(const std::string& line);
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
