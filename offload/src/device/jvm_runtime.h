// The executor's one Java virtual machine: created through the invocation
// interface, shut down under a time limit that ends the process when the
// shutdown hangs. The interface's types stay in the .cpp file.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace Zok::Offload::Device {

// A JavaVM* of the invocation interface, kept opaque.
using JvmHandle = void*;

// Seconds after the start of a shutdown at which SIGALRM raises SIGTERM.
constexpr unsigned kJvmShutdownAlarmSeconds = 5;
// Seconds a shutdown may take before the process kills itself.
constexpr int kJvmShutdownKillSeconds = 10;

// "-Djava.class.path=" with the two framework jars, which the JVM resolves in
// the working directory, then jarPath, then ":" + extraClassPath when that is
// not empty.
std::string JvmClassPathOption(const std::string& jarPath, const std::string& extraClassPath);

// Creates the JVM with the options in order (JNI 1.8, unrecognised options
// ignored) and detaches the calling thread from it again. Returns the
// interface's code: 0 with handle set, or a JNI error (one JVM per process).
int CreateJvm(const std::vector<std::string>& options, JvmHandle& handle);

// Shuts the JVM in handle down on a detached thread, which clears handle when
// done. Kill timeline: SIGTERM after 5 s through a SIGALRM handler that stays
// installed, SIGKILL after 10 s. Returns once the shutdown finished, with the
// alarm cancelled. Does nothing for a null handle.
void DestroyJvm(std::atomic<JvmHandle>& handle);

}  // namespace Zok::Offload::Device
