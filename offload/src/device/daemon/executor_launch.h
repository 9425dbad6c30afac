// Starting an executor process: the daemon forks, records the child's process
// id in the pid file of (user, tag), and the child runs the launch script
// "launch_executor.sh" in the application's work directory with the tag and
// the application name. The script starts zok_executor with exec, so the pid
// file holds the executor's own process id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace Zok::Offload::Device::Api::V1 {

// "./zok_executor_info/" + user + "/": the directory of user's pid files,
// relative to the daemon's working directory.
std::string GetExecutorPidDir(const std::string& user);
// GetExecutorPidDir(user) + tag: the pid file of (user, tag).
std::string GetExecutorPidFilePath(const std::string& user, int32_t tag);

// realpath of "../../" + "/tools/scripts/launch_executor.sh", computed on the
// first call of the process and kept, also when it came out empty.
std::string GetExecutorLaunchShPath();

// Starts one executor for (user, tag) and returns whether the launch script
// was executed. Every failure is logged here; a failed fork or exec leaves
// the daemon running.
bool StartExecutor(const std::string& user, int32_t tag, const std::string& appName);
bool StartExecutorByProcess(const std::string& user, int32_t tag, const std::string& appName);

// An executor of (user, tag) that an earlier run of the daemon started: true
// when pid is running zok_executor for tag; it is then signalled like the
// executors this process started.
bool AdoptLeftExecutor(int32_t pid, const std::string& user, int32_t tag);

// The working directory of process pid; "" when it cannot be read.
std::string ProcessWorkDir(int32_t pid);

// Sends signal to pid only when it is an executor process this process
// started and that has not ended yet (a process id may be reused by an
// unrelated process once its executor is gone); false when nothing was sent.
bool SignalStartedExecutor(int32_t pid, int signal);
// True while an executor process of (user, tag) this process started (or
// adopted) has not ended.
bool StartedExecutorsRun(const std::string& user, int32_t tag);
// Sends signal to every executor process of (user, tag) this process started
// that has not ended yet.
void SignalStartedExecutors(const std::string& user, int32_t tag, int signal);

}  // namespace Zok::Offload::Device::Api::V1
