// Test helpers that run code in other processes: the built qel_tool program,
// and test bodies that need a fresh process-wide key manager.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace QelTest {

struct ToolResult {
    // Exit status, or 128 + the signal that ended the program.
    int status = -1;
    std::string errors;  // what it wrote to standard error
};

// Environment changes for the program: a name with a value is set, a name
// with a null value is removed.
using ToolEnv = std::vector<std::pair<std::string, const char*>>;

// A started qel_tool that Finish waits for.
struct ToolProcess {
    int pid = -1;
    int errors = -1;  // read end of its standard error
};

// Starts ZOK_TEST_BIN_DIR/qel_tool with the arguments, input on its standard
// input (closed when closeInput is set) and the environment changes.
ToolProcess StartTool(const std::vector<std::string>& args, const std::string& input = "", const ToolEnv& env = {},
                      bool closeInput = false);

// Reads the program's standard error to its end and reaps it.
ToolResult Finish(ToolProcess& process);

// StartTool, then Finish.
ToolResult RunTool(const std::vector<std::string>& args, const std::string& input = "", const ToolEnv& env = {},
                   bool closeInput = false);

// Collects the failed expectations of a body that runs in a child process.
class ChildReport {
public:
    void Expect(bool holds, const std::string& what)
    {
        if (!holds) {
            text += what + "\n";
        }
    }
    std::string text;
};

// Runs body in a forked child and returns what it reported: "" when every
// expectation held.
std::string RunInChild(const std::function<void(ChildReport&)>& body);

}  // namespace QelTest
