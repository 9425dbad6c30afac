// Runs test code that needs a JVM in a child process of its own: a process
// can create one JVM only, and the tests need several.
#pragma once

#include <functional>
#include <string>

namespace ZokTest {

struct JvmChildResult {
    // Exit status of the child: 0 when the body ran to its end.
    int exitCode = -1;
    // What the body returned.
    std::string output;
};

// Forks; the child creates a JVM with the class path, detaches its thread
// from it (as an executor does), runs the body and sends back the body's
// text. The child never returns into the test. The calling process must
// not run threads of its own: a lock one of them holds at the fork would stay
// locked in the child.
JvmChildResult RunWithJvm(const std::string& classPath, const std::function<std::string()>& body);

}  // namespace ZokTest
