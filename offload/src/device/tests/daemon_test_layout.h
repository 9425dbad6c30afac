// The daemon tests' device: an installation layout in a temporary folder, and
// zok_daemon run from it as an operator runs it.
//
//   <root>/conf/                 ZOK_CONFIG_PATH: zok_offload.conf, the
//                                application list and its lock, certificates,
//                                key store, pass phrase and white list
//   <root>/lib/                  libhostbridge_device.so (executors load it)
//   <root>/logs/zok_user/        executor logs
//   <root>/tools/scripts/        launch_executor.sh
//   <root>/bin/zok_executor      the built executor (a link)
//   <root>/run/daemon/           the daemon's working directory
//   <root>/run/zok_user/<app>/   application work directories
//
// Processes the daemon starts run below <root>; the layout kills every
// process whose working directory lies there when it ends, so a test leaves
// nothing running.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_dir.h"
#include "test_pki.h"
#include "zok_util.h"

namespace DaemonTest {

using Clock = std::chrono::steady_clock;

// Where the build put its programs.
inline std::string BinDir()
{
    const char* dir = std::getenv("ZOK_TEST_BIN_DIR");
    return dir != nullptr ? dir : ".";
}

// Polls cond every few milliseconds until it holds or limit passes (for
// conditions outside this process: files, other processes).
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto deadline = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

inline bool Exists(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// Permission bits of path; -1 when it does not exist.
inline int ModeOf(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Everything readable from fd until its writer closes it.
inline std::string ReadAll(int fd)
{
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof(chunk))) > 0) {
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

// Runs a program with arguments (and ZOK_CONFIG_PATH when configDir is given)
// and waits for it: its exit status; its standard output into out when given.
inline int Run(const std::vector<std::string>& args, std::string* out = nullptr, const std::string& configDir = "")
{
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        if (!configDir.empty()) {
            setenv("ZOK_CONFIG_PATH", configDir.c_str(), 1);
        }
        dup2(out != nullptr ? fds[1] : open("/dev/null", O_WRONLY), STDOUT_FILENO);
        execv(args[0].c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string text = ReadAll(fds[0]);
    close(fds[0]);
    if (out != nullptr) {
        *out = text;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// body run in a child process of its own, from the moment of construction;
// Finish waits for it and returns its text. Children run side by side, and
// each is forked from the test's main thread, so a child holds no half of
// another thread's state.
class ChildRun {
public:
    explicit ChildRun(const std::function<std::string()>& body)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::string text = body();
            ssize_t written = write(fds[1], text.data(), text.size());
            // A normal exit: the child's process-wide objects end and the sanitizers check them.
            std::exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
        }
        close(fds[1]);
        out = fds[0];
    }
    ~ChildRun() { (void)Finish(); }
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    std::string Finish()
    {
        if (pid <= 0) {
            return "no child";
        }
        std::string text = ReadAll(out);
        close(out);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            text += "child ended abnormally, status " + std::to_string(status);
        }
        return text;
    }

private:
    pid_t pid = -1;
    int out = -1;
};

// Processes whose working directory lies below dir.
// The working directory of pid; "" when it cannot be read.
inline std::string WorkDirOf(pid_t pid)
{
    char cwd[4096] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/cwd";
    ssize_t n = pid > 0 ? readlink(link.c_str(), cwd, sizeof(cwd) - 1) : -1;
    return n > 0 ? std::string(cwd, static_cast<size_t>(n)) : std::string();
}

inline std::vector<pid_t> ProcessesBelow(const std::string& dir)
{
    std::vector<pid_t> found;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (proc == nullptr) {
        return found;
    }
    while (dirent* entry = readdir(proc.get())) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (WorkDirOf(pid).rfind(dir + "/", 0) == 0) {
            found.push_back(pid);
        }
    }
    return found;
}

// Kills every process below dir and waits until none is left.
inline void KillBelow(const std::string& dir)
{
    WaitFor([&] {
        std::vector<pid_t> left = ProcessesBelow(dir);
        for (pid_t pid : left) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, WNOHANG);
        }
        return left.empty();
    });
}

class DeviceLayout {
public:
    // The user the daemon runs as: the only configured user by default.
    static std::string CurrentUser() { return Utils::GetLoginUser(); }

    DeviceLayout()
    {
        // A connection the daemon refuses must fail the test client's write,
        // not end the test.
        signal(SIGPIPE, SIG_IGN);
        for (const char* sub : {"conf", "lib", "logs/zok_user", "tools/scripts", "bin", "run/daemon", "run/zok_user"}) {
            root.MakeDir(sub);
        }
        root.Write("conf/.info.lock", "");
        root.Write("conf/zok_executor_list.info", "[]");
        config = {{"listen_ip", "127.0.0.1"},
                  {"communication_port", ZokTest::FreePort()},
                  {"target_tls_switch", 0},
                  {"ip_white_list_switch", 0},
                  {"cert_path", Conf()},
                  {"cgroup_dir", "zok_daemon_test_" + std::to_string(getpid())}};
    }
    ~DeviceLayout()
    {
        KillBelow(Root());
        RemoveCgroupRoots();
    }
    DeviceLayout(const DeviceLayout&) = delete;
    DeviceLayout& operator=(const DeviceLayout&) = delete;

    const std::string& Root() const { return root.Path(); }
    std::string Conf() const { return root.File("conf"); }
    std::string DaemonDir() const { return root.File("run/daemon"); }
    std::string WorkDir(const std::string& app) const { return root.File("run/zok_user/" + app); }
    std::string LogDir() const { return root.File("logs/zok_user"); }
    std::string PidFile(const std::string& user, int tag) const
    {
        return DaemonDir() + "/zok_executor_info/" + user + "/" + std::to_string(tag);
    }
    int Port() const { return config["communication_port"].get<int>(); }
    std::string CgroupDir() const { return config["cgroup_dir"].get<std::string>(); }

    void WriteConfig() const { root.Write("conf/zok_offload.conf", config.dump()); }
    void WriteAppList(const nlohmann::json& apps) const { root.Write("conf/zok_executor_list.info", apps.dump()); }
    nlohmann::json AppList() const
    {
        return nlohmann::json::parse(ZokTest::ReadFile(root.File("conf/zok_executor_list.info")), nullptr, false);
    }
    void WriteUserInfo(const std::string& user, const std::string& text) const
    {
        root.Write("run/daemon/zok_userinfo/" + user, text);
    }
    // A control file in the daemon's working directory ("control/7.kill", "ip_white_list.reload").
    std::string Control(const std::string& name) const { return root.Write("run/daemon/" + name, ""); }
    std::string DaemonFile(const std::string& name) const { return root.File("run/daemon/" + name); }

    // Mutual TLS: the daemon's certificate with its key encrypted under a pass
    // phrase that the key tool encrypts with a fresh key store.
    bool UseTls(const ZokTest::TestPki& pki)
    {
        const std::string passPhrase = "daemon-test-pass";
        ZokTest::WriteCertDir(Conf(), pki.server, pki.ca.Cert().certPem, "", passPhrase);
        config["target_tls_switch"] = 1;
        return KeyTool(passPhrase, "service.pw") == 0;
    }
    // Turns the white list on with the addresses of text, encrypted.
    bool UseWhiteList(const std::string& text)
    {
        config["ip_white_list_switch"] = 1;
        return KeyTool(text, "ip_white_list") == 0;
    }
    int KeyTool(const std::string& text, const std::string& file) const
    {
        return Run({BinDir() + "/qel_tool", "-a", Conf() + "/service.ksfa", "-b", Conf() + "/service.ksfb", "-p", text,
                    "-o", Conf() + "/" + file});
    }

    // The launch script: ours, starting the built executor, or a test's own.
    void InstallLaunchScript() const
    {
        root.Write("tools/scripts/launch_executor.sh",
                   ZokTest::ReadFile(BinDir() + "/../tools/scripts/launch_executor.sh"), 0755);
        (void)symlink((BinDir() + "/zok_executor").c_str(), root.File("bin/zok_executor").c_str());
    }
    void InstallLaunchScript(const std::string& text) const { root.Write("tools/scripts/launch_executor.sh", text, 0755); }
    // Our launch script with the built executor and the device binding library it loads.
    void InstallExecutor() const
    {
        InstallLaunchScript();
        root.Write("lib/libhostbridge_device.so", ZokTest::ReadFile(BinDir() + "/../lib/libhostbridge_device.so"), 0755);
    }

    // A host's configuration folder towards this device: "zok_user.conf" and a
    // certificate directory with cert, its key under a pass phrase, the CA,
    // and the key store with the encrypted phrase. The folder, or "" when the
    // key tool failed.
    std::string HostConfig(const std::string& name, const ZokTest::PemCert& cert, const std::string& caPem) const
    {
        const std::string passPhrase = "host-test-pass";
        std::string dir = root.MakeDir(name);
        std::string certDir = root.MakeDir(name + "/cert");
        ZokTest::WriteCertDir(certDir, cert, caPem, "", passPhrase);
        nlohmann::json conf = {{"communication_port", Port()}, {"host_tls_switch", 1}, {"cert_path", certDir}};
        root.Write(name + "/zok_user.conf", conf.dump());
        int ret = Run({BinDir() + "/qel_tool", "-a", certDir + "/service.ksfa", "-b", certDir + "/service.ksfb", "-p",
                       passPhrase, "-o", certDir + "/service.pw"});
        return ret == 0 ? dir : "";
    }

    // Where this machine has writable cgroup v1 hierarchies, the directories
    // below which the daemon makes each application's cgroup directories (an
    // installation makes them); the controllers prepared.
    std::vector<std::string> PrepareCgroupRoots()
    {
        std::vector<std::string> prepared;
        for (const char* controller : {"cpu", "memory"}) {
            std::string top = std::string("/sys/fs/cgroup/") + controller;
            if (access(top.c_str(), W_OK) != 0) {
                continue;
            }
            std::string dir = top + "/" + CgroupDir();
            for (const std::string& sub : {dir, dir + "/zok", dir + "/zok/zok_user"}) {
                mkdir(sub.c_str(), 0700);
            }
            cgroupRoots.push_back(dir);
            prepared.push_back(controller);
        }
        return prepared;
    }
    std::string CgroupPath(const std::string& controller, const std::string& app) const
    {
        return "/sys/fs/cgroup/" + controller + "/" + CgroupDir() + "/zok/zok_user/" + app;
    }

    ZokTest::TempDir root;
    nlohmann::json config;

private:
    void RemoveCgroupRoots()
    {
        for (const std::string& dir : cgroupRoots) {
            std::unique_ptr<DIR, int (*)(DIR*)> apps(opendir((dir + "/zok/zok_user").c_str()), closedir);
            while (apps != nullptr) {
                dirent* entry = readdir(apps.get());
                if (entry == nullptr) {
                    break;
                }
                std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    rmdir((dir + "/zok/zok_user/" + name).c_str());
                }
            }
            for (const std::string& sub : {dir + "/zok/zok_user", dir + "/zok", dir}) {
                rmdir(sub.c_str());
            }
        }
    }

    std::vector<std::string> cgroupRoots;
};

// zok_daemon started from a layout: its working directory, configuration
// directory and, for tests, every log line at debug level.
class DaemonProcess {
public:
    explicit DaemonProcess(DeviceLayout& layout) : layout(layout) {}
    ~DaemonProcess() { Kill(); }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Starts the daemon and waits until it accepts connections, or has
    // stopped at its stop point. False when it ended first (Wait() then gives
    // its status) or did not listen in time. A port taken by a parallel test
    // between the pick and the bind only costs another pick.
    bool Start(const std::vector<std::string>& args = {})
    {
        constexpr int kPortPicks = 3;
        for (int pick = 0; pick < kPortPicks; ++pick) {
            layout.WriteConfig();
            Launch(args);
            if (WaitFor([&] { return Listening() || Ended() || (!stopPoint.empty() && Stopped()); })) {
                if (!Ended()) {
                    return true;
                }
            }
            if (ServiceLog().find("Address already in use") == std::string::npos) {
                return false;
            }
            layout.config["communication_port"] = ZokTest::FreePort();
        }
        return false;
    }

    // Runs the daemon with args and waits for it to end by itself; its status.
    int RunToEnd(const std::vector<std::string>& args, std::string* out = nullptr)
    {
        layout.WriteConfig();
        int fds[2];
        if (pipe(fds) != 0) {
            return -1;
        }
        Launch(args, fds[1]);
        close(fds[1]);
        std::string text = ReadAll(fds[0]);
        close(fds[0]);
        if (out != nullptr) {
            *out = text;
        }
        return Wait();
    }

    // Stops the daemon with its control file; its exit status, -1 when it
    // did not end in time.
    int Stop()
    {
        layout.Control("control/daemon.stop");
        return Wait();
    }

    // Waits for the daemon to end: its exit status, or -1.
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        WaitFor([&] { return Ended(); }, limit);
        return status;
    }

    void Kill()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    // The next start stops the daemon at one call (see stop_point_preload.cpp:
    // "<call>:<text>:<before|after>[:<n>]"); an empty point starts it plainly.
    void StopAt(const std::string& point) { stopPoint = point; }
    // Waits until the daemon has stopped itself at its stop point.
    bool WaitStopped(std::chrono::milliseconds limit = std::chrono::seconds(20)) const
    {
        return WaitFor([&] { return Stopped(); }, limit);
    }

    // Lets a daemon stopped at its stop point go on.
    void Continue() const { (void)kill(pid, SIGCONT); }

    std::string ServiceLog() const { return ZokTest::ReadFile(layout.DaemonFile("service.log")); }
    // Tests read debug lines; a benchmark runs the programs as installed.
    void SetDebugLogs(bool on) { debugLogs = on; }
    std::string AuditLog() const { return ZokTest::ReadFile(layout.DaemonFile("audit.log")); }
    pid_t Pid() const { return pid; }

private:
    void Launch(const std::vector<std::string>& args, int outFd = -1)
    {
        std::string program = BinDir() + "/zok_daemon";
        std::string outPath = layout.root.File("daemon.out");
        pid = fork();
        if (pid == 0) {
            // The daemon ends with the test, and neither it nor its executors
            // hold the test's output open.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(outFd >= 0 ? outFd : out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            setenv("ZOK_CONFIG_PATH", layout.Conf().c_str(), 1);
            if (!stopPoint.empty()) {
                setenv("LD_PRELOAD", (BinDir() + "/../lib/libzok_test_stop_point.so").c_str(), 1);
                setenv("ZOK_TEST_STOP_AT", stopPoint.c_str(), 1);
                // The sanitizer build's runtime would refuse to come after it.
                std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
                setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
            }
            if (debugLogs) {
                setenv("ZOK_LOG_LEVEL", "DEBUG", 1);
            } else {
                unsetenv("ZOK_LOG_LEVEL");
            }
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& arg : args) {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            argv.push_back(nullptr);
            if (chdir(layout.DaemonDir().c_str()) == 0) {
                execv(program.c_str(), argv.data());
            }
            _exit(127);
        }
        status = -1;
    }

    bool Stopped() const
    {
        std::string stat = ZokTest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
    }

    bool Ended()
    {
        if (pid <= 0) {
            return true;
        }
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) != pid) {
            return false;
        }
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        pid = -1;
        return true;
    }

    bool Listening() const
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(layout.Port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(fd);
        return ok;
    }

    DeviceLayout& layout;
    pid_t pid = -1;
    int status = -1;
    bool debugLogs = true;
    std::string stopPoint;
};

}  // namespace DaemonTest
