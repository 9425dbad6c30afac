// The daemon of zok_daemon: the channel-0 server plus what the daemon process
// keeps: the configured user, one table of executor records per user, the
// application limits, the heartbeat table over its executors, and the main
// loop that interleaves channel-0 requests, control files, executor
// supervision, scheduled certificate checks and idle waiting. Everything runs
// on the thread that calls Init and MainLoop.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "offload_daemon_lib.h"
#include "offload_heartbeat_loop_manager.h"
#include "zok_common_ipc.h"
#include "zok_clock.h"

namespace Zok::Offload::Device::Api::V1 {

// Supervision steps counted since an executor's last start; a new or reused
// record starts here, so its first restart comes 5 failed steps later.
constexpr int32_t kLastStartTimesInit = 55;
// Restarts allowed without a message in between; stop and kill set this.
constexpr int32_t kRestartLimit = 10;
// A queue id that names no queue: a start command.
constexpr int32_t kNoQueue = -1;

// Commands of SendCmdToExecutor, numbered as the DaemonOffloadMsg commands:
// a start is carried out by the daemon itself, stop and kill are sent.
enum ExecutorCommand : int32_t {
    EXECUTOR_CMD_START = ADD_EXECUTOR,
    EXECUTOR_CMD_STOP = STOP_EXECUTOR,
    EXECUTOR_CMD_KILL = KILL_EXECUTOR,
};

// The daemon's record of one executor (user, tag).
struct ExecutorInfo {
    // Local IPC channel of (user, tag).
    int32_t ipcId = -1;
    int32_t tag = 0;
    // Entry in the daemon's heartbeat table.
    uint32_t heartbeatId = 0;
    int32_t restartCount = 0;
    // Process id of the executor; -1 until it is known.
    int32_t pid = -1;
    std::string appName;
    int32_t lastStartTimes = kLastStartTimesInit;
    // Registered under a fresh tag, which no request names again: its list
    // entry goes with the record.
    bool freshTag = false;
    // Told to stop or be killed: it takes no new queue and is not restarted.
    bool retiring = false;
    // Handed a work queue: it ends by itself once it serves none.
    bool queueHanded = false;
    // Every queue it serves is known: an executor of an earlier daemon run,
    // or one whose connection dropped, is handed none until it has listed
    // those it still serves.
    bool listed = true;
    // Started by an earlier daemon run and linked to at this one's start.
    bool adopted = false;
    // Time of the daemon's clock until which a create that finds the list
    // full may wait for its end; 0 while a queue of it is in use.
    int64_t endWaitUntilNs = 0;
};

// Executor records of one user by tag.
using ExecutorTable = std::unordered_map<int32_t, ExecutorInfo>;

class OffloadDaemon : public OffloadDaemonLib, public OffloadHeartbeatLoopManager<ExecutorInfo> {
public:
    static OffloadDaemon& GetInstance();

    // clock: the time of the heartbeat table and the scheduled checks.
    explicit OffloadDaemon(Zok::Clock& clock = Zok::SystemClock());
    ~OffloadDaemon() override;

    ZokOffloadStatus Init() override;
    ZokOffloadStatus CreateExecutor(std::string user, OffloadOpInitDeviceData data) override;
    void ReleaseLinkRes() override;
    // The periodic step on every 1001st call, then one channel-0 step.
    ZokOffloadStatus ProcessMessage() override;

    // The daemon never probes an executor; a dead entry is only dropped.
    ZokOffloadStatus Send(ExecutorInfo&) override { return ZOK_SUCCESS; }
    ZokOffloadStatus TargetDeadDeal(ExecutorInfo&) override { return ZOK_SUCCESS; }

    // Runs until Stop or "control/daemon.stop": 0, or the first non-zero
    // result of ProcessMessage.
    ZokOffloadStatus MainLoop();
    // May be called from any thread; the loop ends at its next pass.
    ZokOffloadStatus Stop();
    // Kills the executors of users no longer listed and adds a table for new ones.
    void UpdateUserList(const std::vector<std::string>& users);

    // The periodic work of the 1001st pass: control files, then supervision
    // of every user's executors.
    void PeriodicStep();

    // Control files and executor commands.
    void CheckControlFile();
    void CheckUsersExecutor(const std::string& user);
    void SendCmdToExecutor(const std::string& user, int32_t op, int32_t tag);

    // Executors of user an earlier daemon run started that still run: their
    // records back, and the ids of the queues they still serve kept, before
    // hosts are served.
    void AdoptLeftExecutors(const std::string& user);
    // Takes the lists of the adopted executors of table at tags, waiting for
    // them about 3 s in all.
    void AwaitChannelLists(ExecutorTable& table, const std::vector<int32_t>& tags);

    // Supervision of one user's executors.
    void CheckUserMsgQueue(const std::string& user, ExecutorTable& table);
    // The supervision of one record: the record that follows it.
    ExecutorTable::iterator CheckRecord(const std::string& user, ExecutorTable& table, ExecutorTable::iterator record);
    // The supervision of a record whose status receive failed (ret): no
    // connection yet, or it ended.
    ExecutorTable::iterator CheckUnconnected(const std::string& user, ExecutorTable& table,
                                             ExecutorTable::iterator record, int ret);
    void ExecutorLinkMsgDeal(int32_t ipcId, ExecutorInfo& info);
    // The executor ended or died: the close reports it sent are handled,
    // then every id it still held is free again.
    void ReleaseExecutorQueues(int32_t ipcId);
    // The registration an ended record of user leaves: its fresh tag's
    // entry, or the application's entries once it asked for clean-up; the
    // application's files once no entry and no other executor of it remains.
    void DeleteExecutorInfo(const std::string& user, const ExecutorInfo& info);
    // The entry of a fresh tag of user whose executor is gone, the
    // application's files when neither another entry nor another executor of
    // it uses them, then the tag's record.
    void RemoveFreshEntry(const std::string& user, int32_t tag, const std::string& appName);

    // Executor creation.
    // The request's checks: a known user (else 2204), a legal application
    // name (1011) and, from a host, a work queue granted to that host (2208).
    ZokOffloadStatus CheckCreateInfo(const std::string& user, const OffloadOpInitDeviceData& data);
    // Registration of a request that passed CheckCreateInfo; a tag registered
    // for another application is refused (2205).
    ZokOffloadStatus AddExecutorInfo(const OffloadOpInitDeviceData& data);
    // With the application list full: waits (bounded) for the executors
    // whose end frees an entry and which end by themselves, having no queue
    // left; true once the list has room.
    bool AwaitEndingExecutors();
    // A fresh tag no executor of user can be behind: none of this daemon's
    // records, no pid file and no application-list entry carry it.
    int32_t NextFreshTag(const std::string& user);
    // Ends the executor of a fresh tag whose queue was not handed over, with
    // its record, pid file and registration.
    void StopFreshExecutor(const std::string& user, int32_t tag);
    // Kills the executor of a fresh-tag record if it still runs and removes
    // the record with its pid file and registration: the record that followed.
    ExecutorTable::iterator EndFreshRecord(const std::string& user, ExecutorTable& table,
                                           ExecutorTable::iterator record);

    // Hand-over of a work queue.
    ZokOffloadStatus SendQueueToExecutor(const std::string& user, OffloadOpInitDeviceData data);
    ZokOffloadStatus SendMessage(int32_t ipcId, int32_t queue, int32_t type);

    // The records and the applications marked for clean-up, as they stand.
    const std::unordered_map<std::string, ExecutorTable>& GetUserMap() const { return userMap; }
    const std::vector<std::string>& GetCleanNames() const { return cleanNames; }

private:
    // A list that does not read at start is reported once; its entries that
    // stand before the damage are kept, the rest is kept aside as it was.
    void RecoverAppList();
    // A run killed while it replaced one of its files (the list, a fresh
    // tag's record, a log configuration) left the new content's temporary
    // file beside it, which nothing else removes.
    void RemoveTempFilesOfKilledRun();
    void StartListedExecutors(const std::string& user);
    // An idle pass blocks until a request arrives or the periodic step is due;
    // a due step then runs on the next pass.
    void WaitForRequest();
    // Tags named by the per-tag control files present, by suffix; a name
    // that holds no tag is logged once and left alone.
    std::map<std::string, std::set<int32_t>> ScanTagFiles();
    void KillRecord(ExecutorInfo& info, int32_t op);
    // Whether the application's files are still used: by an entry of the
    // list (or a list that cannot be read), or by an executor other than the
    // one of (user, tag).
    bool AppFilesInUse(const std::string& appName, const std::string& user, int32_t tag) const;
    // Whether a record other than (user, tag) belongs to the application: by
    // its name, or, for one adopted with its application unknown, by the work
    // directory its running process works in.
    bool AppHasExecutor(const std::string& appName, const std::string& user, int32_t tag) const;
    // Whether the end of the record's executor removes an application-list entry.
    bool EndFreesEntry(const ExecutorInfo& info) const;
    // IPC ids of the executors AwaitEndingExecutors waits for: those whose
    // end frees an entry, whose queues are all given back, within about 2 s
    // of when that was first seen (noted here); lastEndNs: when the latest
    // of their windows closes.
    std::vector<int> EndingExecutors(int64_t& lastEndNs);
    // The removal that ends a record: IPC channel, registration, the record.
    ExecutorTable::iterator RemoveRecord(const std::string& user, ExecutorTable& table,
                                         ExecutorTable::iterator record);

    std::atomic<bool> stopFlag{false};
    std::vector<std::string> userList;
    std::unordered_map<std::string, ExecutorTable> userMap;
    int32_t passCounter = 0;
    // The periodic step runs when passCounter exceeds this.
    int32_t controlCheckLimit = 1000;
    // Time of the daemon's clock, in nanoseconds, by which an idle loop runs
    // its next periodic step.
    int64_t nextStepDueNs = 0;
    // Largest accepted app_executor_num.
    int32_t maxAppExecutorNum = 100;
    // Most applications that may be registered.
    int64_t appExecutorNum = 0;
    std::string cgroupDir;
    // Applications whose executor asked for clean-up, in the order asked.
    std::vector<std::string> cleanNames;
    // Control file names already reported as naming no tag.
    std::set<std::string> badControlFiles;
};

// The application name of an InitDevice record; false when its 101 bytes
// hold no NUL.
bool GetAppName(const OffloadOpInitDeviceData& data, std::string& name);

// A tag as a file name writes it: decimal digits of a value in 0..INT32_MAX,
// without a sign or leading zeros.
bool ParseTag(const std::string& text, int32_t& tag);

// What TakeChannelLists took: a list's end, not yet, or (reading) the end
// of the connection.
enum class ListTake { ENDED, NOT_YET, FAILED };

// Takes the lists of queues the executor behind ipcId reported still served
// (one after each of its connects): their ids are kept from new hosts. With
// read, takes from the socket as well and stops at a list's end; otherwise
// takes what was received already.
ListTake TakeChannelLists(int32_t ipcId, bool read);

// ZokCommonIPCSend up to 11 times until something was sent or the socket
// stays full; the last result (64 when sent).
int ZokCommonIPCSendRetry(int32_t ipcId, IPCMsgType type, ZokIPCDataBase& message, int32_t size);

}  // namespace Zok::Offload::Device::Api::V1
