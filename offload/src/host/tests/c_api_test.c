/*
 * The host offload API as a C program sees it: it includes only the public
 * header and links only libzok_offload_host. Each scenario runs in a child
 * process of its own, because the runtime starts once per process:
 *  - a host configuration that is not valid JSON: every call returns 6001,
 *    the first one included, and none writes a "Call" line;
 *  - a valid configuration without devices: the argument errors of every
 *    function, in one table.
 * Exits 0 when every check passed; prints each failed check.
 */
#define _XOPEN_SOURCE 700

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zok_host_offload_if.h"

struct Case {
    const char* call;
    ZokOffloadStatus got;
    ZokOffloadStatus want;
};

/* Each CASE both records the call's source text for the failure message and runs the call while
   the array is being initialized. Every call in a table has therefore already returned before
   CheckTable reads any entry. */
#define CASE(call, want) {#call, (call), (want)}
/* Works only on a true array in scope. Applied to a pointer, it would divide the pointer's size by
   the element size. */
#define COUNT(table) (sizeof(table) / sizeof((table)[0]))

/* Reports every mismatch instead of stopping at the first one, so one run lists all wrong
   statuses. It returns 1 when at least one entry differed, and 0 when all matched or count is 0. */
static int CheckTable(const struct Case* cases, size_t count)
{
    int failed = 0;
    size_t i;
    for (i = 0; i < count; ++i) {
        if (cases[i].got != cases[i].want) {
            fprintf(stderr, "%s returned %d, expected %d\n", cases[i].call, (int)cases[i].got, (int)cases[i].want);
            failed = 1;
        }
    }
    return failed;
}

/* If the file cannot be opened, nothing is written and nothing is reported. The scenario then runs
   without its configuration, and its checks fail later instead of here. */
static void WriteFile(const char* dir, const char* name, const char* text)
{
    char path[512];
    FILE* file;
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    file = fopen(path, "w");
    if (file != NULL) {
        fputs(text, file);
        fclose(file);
    }
}

/* How often text occurs in the file dir/name. */
static int CountInFile(const char* dir, const char* name, const char* text)
{
    /* A path longer than 511 characters is truncated by snprintf, so the wrong file would be
       opened. */
    char path[512];
    /* Static, so the 1 MiB buffer stays off the stack. This makes the function non-reentrant: each
       call overwrites the previous content. */
    static char content[1 << 20];
    size_t length;
    int count = 0;
    const char* at;
    FILE* file;
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    file = fopen(path, "r");
    if (file == NULL) {
        /* -1 can never equal any count a caller expects (1, the table size, or 0), so a missing
           log fails every check that reads it. */
        return -1;
    }
    /* At most 1 MiB minus one byte is read, leaving room for the terminator written next.
       Occurrences past that point are not counted. */
    length = fread(content, 1, sizeof(content) - 1, file);
    fclose(file);
    content[length] = '\0';
    /* Restarting the search one byte after each hit counts overlapping matches: "aa" in "aaa"
       counts 2. */
    for (at = strstr(content, text); at != NULL; at = strstr(at + 1, text)) {
        ++count;
    }
    return count;
}

static int FailedStart(const char* dir)
{
    ZokDeviceHandle device = NULL;
    ZokCtxHandle ctx = NULL;
    ZokStreamKey stream = NULL;
    ZokImageHandle image = NULL;
    ZokDevPtr ptr = 0;
    ZokFunc func = 0;
    uint32_t number = 0;
    const char* text = NULL;
    char buffer[16] = {0};
    int failed;
    const ZokOffloadStatus kStart = ZOK_ERROR_LIBRARY_INIT;
    struct Case cases[] = {
        CASE(ZokGetVersion(&text), kStart),
        CASE(ZokGetVersion(NULL), kStart),
        CASE(ZokDeviceAdd(1, "127.0.0.1", 0, &device), kStart),
        CASE(ZokDeviceGetFromIp("127.0.0.1", &device), kStart),
        CASE(ZokDeviceDel(1, device), kStart),
        CASE(ZokDeviceGetNum(&number), kStart),
        CASE(ZokDeviceGet(0, &device), kStart),
        CASE(ZokDeviceGetFromDesc(1, "127.0.0.1", 0, &device), kStart),
        CASE(ZokDeviceGetVersion(device, &text), kStart),
        CASE(ZokCtxShareCreate(device, &ctx, 0, "zok"), kStart),
        CASE(ZokCtxCreate(device, &ctx), kStart),
        CASE(ZokCtxRelease(ctx), kStart),
        CASE(ZokCtxGetDevice(&device), kStart),
        CASE(ZokCtxGetCurrent(&ctx), kStart),
        CASE(ZokCtxSetCurrent(ctx), kStart),
        CASE(ZokCtxSynchronize(), kStart),
        CASE(ZokStreamCreate(&stream), kStart),
        CASE(ZokStreamRelease(stream), kStart),
        CASE(ZokStreamStatus(stream), kStart),
        CASE(ZokStreamGetCtx(stream, &ctx), kStart),
        CASE(ZokStreamSynchronize(stream), kStart),
        CASE(ZokStreamSynchronizeTimeOut(stream, 1), kStart),
        CASE(ZokMemAlloc(16, &ptr), kStart),
        CASE(ZokMemFree(1), kStart),
        CASE(ZokMemcpyH2D(1, buffer, sizeof(buffer)), kStart),
        CASE(ZokMemcpyD2H(buffer, 1, sizeof(buffer)), kStart),
        CASE(ZokMemExchange(1, 2, 8), kStart),
        CASE(ZokMemAllocAsync(stream, 16, &ptr), kStart),
        CASE(ZokMemFreeAsync(stream, 1), kStart),
        CASE(ZokMemcpyH2DAsync(stream, 1, buffer, sizeof(buffer)), kStart),
        CASE(ZokMemcpyD2HAsync(stream, buffer, 1, sizeof(buffer)), kStart),
        CASE(ZokMemExchangeAsync(stream, 1, 2, 8), kStart),
        CASE(ZokOffloadRun(stream, 1, NULL, 0), kStart),
        CASE(ZokImageLoad(buffer, sizeof(buffer), &image), kStart),
        CASE(ZokImageGet(&image), kStart),
        CASE(ZokJarRegister(buffer, sizeof(buffer), "app.jar"), kStart),
        CASE(ZokImageUnload(image), kStart),
        CASE(ZokImageGetEntries(image, 0, NULL), kStart),
        CASE(ZokImageGetFunction(image, "f", &func), kStart),
    };
    failed = CheckTable(cases, COUNT(cases));
    if (text != NULL || device != NULL || ctx != NULL || ptr != 0 || number != 0) {
        fprintf(stderr, "an output was written by a call that failed to start\n");
        failed = 1;
    }
    /* The configuration error must appear exactly once, even though the table makes one call per
       function and every call fails to start. */
    if (CountInFile(dir, "service.log", "ZokCommonConfigInit error, please check") != 1) {
        fprintf(stderr, "the configuration error is not logged once\n");
        failed = 1;
    }
    /* Expects one "Failed to init library" line per call in the table, including the very first
       call. */
    if (CountInFile(dir, "service.log", "Failed to init library, res = 0, g_initRes = 1010") != (int)COUNT(cases)) {
        fprintf(stderr, "not every call logged the failed start\n");
        failed = 1;
    }
    /* No call may reach its "Call" entry line when the runtime failed to start. */
    if (CountInFile(dir, "service.log", "Call Zok") != 0) {
        fprintf(stderr, "a call that failed to start wrote its entry line\n");
        failed = 1;
    }
    return failed;
}

/* Runs in a child whose configuration is valid but lists no devices. The table pins down which
   error each function reports for each kind of bad input. For example, ZokMemAlloc(0, &ptr) gives
   kArg, while ZokMemAlloc(16, &ptr) gives kNoCtx, so argument checks come before the
   current-context check. */
static int ArgumentErrors(void)
{
    ZokDeviceHandle device = NULL;
    ZokCtxHandle ctx = NULL;
    ZokImageHandle image = NULL;
    ZokDevPtr ptr = 0;
    ZokFunc func = 0;
    uint32_t number = 7;
    const char* version = NULL;
    const char* again = NULL;
    char buffer[16] = {0};
    /* 102 bytes hold 101 'a' characters plus the terminator; the table expects kArg for that name
       length. */
    char longName[102];
    /* 84 'p' characters plus the terminator; ZokJarRegister is expected to reject this path with
       kArg. */
    char longPath[85];
    /* 64 zeroed bytes of this stack frame, cast to each handle type below. The runtime never
       handed out this address, so calls taking it expect INVALID_CTX, INVALID_STREAM or
       DEVICE_NOT_FOUND rather than a crash. */
    char notAHandle[64] = {0};
    void* args[1] = {NULL};
    ZokStreamKey foreign = (ZokStreamKey)(void*)notAHandle;
    ZokCtxHandle foreignCtx = (ZokCtxHandle)(void*)notAHandle;
    ZokImageHandle foreignImage = (ZokImageHandle)(void*)notAHandle;
    const ZokOffloadStatus kArg = ZOK_ERROR_INVALID_ARGUMENT;
    const ZokOffloadStatus kNoCtx = ZOK_ERROR_NO_CURRENT_CTX;
    const ZokOffloadStatus kStream = ZOK_ERROR_INVALID_STREAM;
    /* 2^31 bytes (2147483648). Every size-taking function is expected to answer kArg for it before
       looking for a context or stream. */
    const uint64_t kTooLarge = 0x80000000ULL;
    int failed;
    memset(longName, 'a', sizeof(longName) - 1);
    longName[sizeof(longName) - 1] = '\0';
    memset(longPath, 'p', sizeof(longPath) - 1);
    longPath[sizeof(longPath) - 1] = '\0';
    {
        /* A single table of expected statuses. The NULL/foreign pairs show that a NULL stream key
           gives kStream, while a NULL output pointer with a foreign key gives kArg. */
        struct Case cases[] = {
            CASE(ZokGetVersion(NULL), kArg),
            CASE(ZokDeviceAdd(2, "127.0.0.1", 0, &device), ZOK_ERROR_DEVICE_TYPE),
            CASE(ZokDeviceAdd(5, NULL, 0, NULL), ZOK_ERROR_DEVICE_TYPE),
            CASE(ZokDeviceAdd(0, "127.0.0.1", 0, &device), ZOK_ERROR_DEVICE_TYPE),
            CASE(ZokDeviceAdd(1, NULL, 0, &device), kArg),
            CASE(ZokDeviceAdd(1, "127.0.0.1", 0, NULL), kArg),
            CASE(ZokDeviceAdd(1, "1.2.3", 0, &device), ZOK_ERROR_DEVICE_IP),
            CASE(ZokDeviceGetFromIp(NULL, &device), kArg),
            CASE(ZokDeviceDel(2, (ZokDeviceHandle)(void*)notAHandle), ZOK_ERROR_DEVICE_TYPE),
            CASE(ZokDeviceDel(1, NULL), kArg),
            CASE(ZokDeviceDel(1, (ZokDeviceHandle)(void*)notAHandle), ZOK_ERROR_DEVICE_NOT_FOUND),
            CASE(ZokDeviceGetNum(NULL), kArg),
            CASE(ZokDeviceGet(-1, &device), kArg),
            CASE(ZokDeviceGet(0, NULL), kArg),
            CASE(ZokDeviceGet(0, &device), ZOK_ERROR_DEVICE_NOT_FOUND),
            CASE(ZokDeviceGetFromDesc(5, NULL, 0, NULL), kArg),
            CASE(ZokDeviceGetFromDesc(5, "127.0.0.1", 0, &device), ZOK_ERROR_DEVICE_TYPE),
            CASE(ZokDeviceGetFromDesc(1, "127.0.0.1", 0, &device), ZOK_ERROR_DEVICE_NOT_FOUND),
            CASE(ZokDeviceGetVersion(NULL, &version), kArg),
            CASE(ZokDeviceGetVersion((ZokDeviceHandle)(void*)notAHandle, NULL), kArg),
            CASE(ZokDeviceGetVersion((ZokDeviceHandle)(void*)notAHandle, &version), ZOK_ERROR_DEVICE_NOT_FOUND),
            CASE(ZokCtxShareCreate(NULL, NULL, 0, "zok"), kArg),
            CASE(ZokCtxShareCreate(NULL, &ctx, 0, NULL), kArg),
            CASE(ZokCtxShareCreate(NULL, &ctx, 0, longName), kArg),
            CASE(ZokCtxShareCreate(NULL, &ctx, 0, "9lives"), ZOK_ERROR_APP_NAME),
            CASE(ZokCtxShareCreate(NULL, &ctx, 0, "app-name"), ZOK_ERROR_APP_NAME),
            CASE(ZokCtxShareCreate(NULL, &ctx, 0, "zok"), ZOK_ERROR_DEVICE_NOT_FOUND),
            CASE(ZokCtxCreate(NULL, NULL), kArg),
            CASE(ZokCtxRelease(NULL), kArg),
            CASE(ZokCtxRelease(foreignCtx), ZOK_ERROR_INVALID_CTX),
            CASE(ZokCtxGetDevice(NULL), kNoCtx),
            CASE(ZokCtxGetCurrent(NULL), kNoCtx),
            CASE(ZokCtxSetCurrent(NULL), kArg),
            CASE(ZokCtxSetCurrent(foreignCtx), ZOK_ERROR_INVALID_CTX),
            CASE(ZokCtxSynchronize(), kNoCtx),
            CASE(ZokStreamCreate(NULL), kArg),
            CASE(ZokStreamCreate(&foreign), kNoCtx),
            CASE(ZokStreamRelease(NULL), kStream),
            CASE(ZokStreamRelease(foreign), kStream),
            CASE(ZokStreamStatus(NULL), kStream),
            CASE(ZokStreamStatus(foreign), kStream),
            CASE(ZokStreamGetCtx(foreign, NULL), kArg),
            CASE(ZokStreamGetCtx(NULL, &ctx), kStream),
            CASE(ZokStreamSynchronize(foreign), kStream),
            CASE(ZokStreamSynchronizeTimeOut(NULL, 1), kStream),
            CASE(ZokStreamSynchronizeTimeOut(foreign, 0), kStream),
            CASE(ZokMemAlloc(0, &ptr), kArg),
            CASE(ZokMemAlloc(16, NULL), kArg),
            CASE(ZokMemAlloc(kTooLarge, &ptr), kArg),
            CASE(ZokMemAlloc(16, &ptr), kNoCtx),
            CASE(ZokMemFree(0), kArg),
            CASE(ZokMemFree(1), kNoCtx),
            CASE(ZokMemcpyH2D(0, buffer, sizeof(buffer)), kArg),
            CASE(ZokMemcpyH2D(1, NULL, sizeof(buffer)), kArg),
            CASE(ZokMemcpyH2D(1, buffer, 0), kArg),
            CASE(ZokMemcpyH2D(1, buffer, kTooLarge), kArg),
            CASE(ZokMemcpyH2D(1, buffer, sizeof(buffer)), kNoCtx),
            CASE(ZokMemcpyD2H(buffer, 0, sizeof(buffer)), kArg),
            CASE(ZokMemcpyD2H(NULL, 1, sizeof(buffer)), kArg),
            CASE(ZokMemcpyD2H(buffer, 1, 0), kArg),
            CASE(ZokMemcpyD2H(buffer, 1, kTooLarge), kArg),
            CASE(ZokMemcpyD2H(buffer, 1, sizeof(buffer)), kNoCtx),
            CASE(ZokMemExchange(0, 2, 8), kArg),
            CASE(ZokMemExchange(1, 0, 8), kArg),
            CASE(ZokMemExchange(1, 2, 0), kArg),
            CASE(ZokMemExchange(1, 2, 8), kNoCtx),
            CASE(ZokMemAllocAsync(foreign, 0, &ptr), kArg),
            CASE(ZokMemAllocAsync(foreign, 16, NULL), kArg),
            CASE(ZokMemAllocAsync(foreign, kTooLarge, &ptr), kArg),
            CASE(ZokMemAllocAsync(NULL, 16, &ptr), kStream),
            CASE(ZokMemAllocAsync(foreign, 16, &ptr), kStream),
            CASE(ZokMemFreeAsync(foreign, 0), kArg),
            CASE(ZokMemFreeAsync(NULL, 1), kStream),
            CASE(ZokMemcpyH2DAsync(foreign, 0, buffer, 8), kArg),
            CASE(ZokMemcpyH2DAsync(foreign, 1, NULL, 8), kArg),
            CASE(ZokMemcpyH2DAsync(foreign, 1, buffer, 0), kArg),
            CASE(ZokMemcpyH2DAsync(foreign, 1, buffer, kTooLarge), kArg),
            CASE(ZokMemcpyH2DAsync(foreign, 1, buffer, 8), kStream),
            CASE(ZokMemcpyD2HAsync(foreign, buffer, 0, 8), kArg),
            CASE(ZokMemcpyD2HAsync(foreign, NULL, 1, 8), kArg),
            CASE(ZokMemcpyD2HAsync(foreign, buffer, 1, 0), kArg),
            CASE(ZokMemcpyD2HAsync(NULL, buffer, 1, 8), kStream),
            CASE(ZokMemExchangeAsync(foreign, 0, 2, 8), kArg),
            CASE(ZokMemExchangeAsync(foreign, 1, 0, 8), kArg),
            CASE(ZokMemExchangeAsync(foreign, 1, 2, 0), kArg),
            CASE(ZokMemExchangeAsync(NULL, 1, 2, 8), kStream),
            CASE(ZokOffloadRun(NULL, 0, NULL, 0), kArg),
            CASE(ZokOffloadRun(foreign, 1, NULL, 1), kArg),
            CASE(ZokOffloadRun(NULL, 1, NULL, 0), kNoCtx),
            CASE(ZokOffloadRun(NULL, 1, args, 1), kNoCtx),
            CASE(ZokOffloadRun(foreign, 1, args, 1), kStream),
            CASE(ZokImageLoad(NULL, 8, &image), kArg),
            CASE(ZokImageLoad(buffer, 0, &image), kArg),
            CASE(ZokImageLoad(buffer, 8, NULL), kArg),
            CASE(ZokImageLoad(buffer, kTooLarge, &image), kArg),
            CASE(ZokImageLoad(buffer, 8, &image), kNoCtx),
            CASE(ZokImageGet(NULL), kArg),
            CASE(ZokImageGet(&image), kNoCtx),
            CASE(ZokJarRegister(buffer, 8, NULL), kArg),
            CASE(ZokJarRegister(buffer, 8, longPath), kArg),
            CASE(ZokImageUnload(NULL), kArg),
            CASE(ZokImageUnload(foreignImage), ZOK_SUCCESS),
            CASE(ZokImageGetEntries(NULL, 0, NULL), kArg),
            CASE(ZokImageGetEntries(foreignImage, 0, NULL), kNoCtx),
            CASE(ZokImageGetFunction(foreignImage, NULL, &func), kArg),
            CASE(ZokImageGetFunction(foreignImage, "f", NULL), kArg),
            CASE(ZokImageGetFunction(NULL, "f", &func), kNoCtx),
            CASE(ZokDeviceGetNum(&number), ZOK_SUCCESS),
            CASE(ZokGetVersion(&version), ZOK_SUCCESS),
            CASE(ZokGetVersion(&again), ZOK_SUCCESS),
        };
        failed = CheckTable(cases, COUNT(cases));
    }
    /* Without configured devices, the count written by the successful ZokDeviceGetNum must be 0. */
    if (number != 0) {
        fprintf(stderr, "a host without configured devices counts %u\n", number);
        failed = 1;
    }
    /* Both successful ZokGetVersion calls must return the same pointer, and its text must match
       exactly. */
    if (version == NULL || version != again || strcmp(version, "link version :1.3.0, offload version :1.3.0") != 0) {
        fprintf(stderr, "version text: %s\n", version != NULL ? version : "(none)");
        failed = 1;
    }
    /* None of the failing calls may have written its output, since each output started as NULL or
       0. */
    if (ptr != 0 || device != NULL || ctx != NULL || image != NULL || func != 0) {
        fprintf(stderr, "an output was written by a call that failed\n");
        failed = 1;
    }
    return failed;
}

/* Runs a scenario in a child process with its configuration folder: its exit code. */
static int InChild(const char* dir, int (*scenario)(const char*), const char* dirArg)
{
    pid_t child = fork();
    int status = 0;
    /* The environment is set inside the child before any runtime call, because the runtime starts
       only once per process. */
    if (child == 0) {
        setenv("ZOK_CONFIG_PATH", dir, 1);
        setenv("ZOK_LOG_LEVEL", "DEBUG", 1);
        /* _exit ends the child without running exit handlers or flushing stdio buffers copied from
           the parent, so the parent's pending output is not printed twice. */
        _exit(scenario(dirArg) == 0 ? 0 : 1);
    }
    /* A failed fork or wait counts as a failed scenario. */
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return 1;
    }
    /* A child killed by a signal counts as failed. */
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

/* Adapts ArgumentErrors to the scenario signature InChild expects; this scenario does not read its
   log. */
static int RunArgumentErrors(const char* dir)
{
    (void)dir;
    return ArgumentErrors();
}

/* nftw callback. A nonzero return from remove stops the walk, leaving the rest of the tree in
   place. */
static int RemoveEntry(const char* path, const struct stat* info, int flag, struct FTW* walk)
{
    (void)info;
    (void)flag;
    (void)walk;
    return remove(path);
}

int main(void)
{
    /* mkdtemp replaces the trailing XXXXXX in place, so these must be writable arrays, not string
       literals. */
    char badDir[] = "/tmp/zok_capi_bad_XXXXXX";
    char goodDir[] = "/tmp/zok_capi_good_XXXXXX";
    int failed = 0;
    if (mkdtemp(badDir) == NULL || mkdtemp(goodDir) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    WriteFile(badDir, "zok_user.conf", "{ this is not json");
    /* Valid JSON with an empty device list and TLS switched off. */
    WriteFile(goodDir, "zok_user.conf", "{\"offload_iplist\": \"\", \"host_tls_switch\": 0}");
    /* Each scenario gets its own child process and folder, so neither sees the runtime state or
       log of the other. */
    if (InChild(badDir, FailedStart, badDir) != 0) {
        fprintf(stderr, "failed start: checks failed\n");
        failed = 1;
    }
    if (InChild(goodDir, RunArgumentErrors, goodDir) != 0) {
        fprintf(stderr, "argument errors: checks failed\n");
        failed = 1;
    }
    /* FTW_DEPTH visits files before the folder that holds them, so each folder is already empty
       when it is removed. FTW_PHYS removes symbolic links rather than following them. Cleanup runs
       whether or not the checks passed, and its result is ignored. */
    nftw(badDir, RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
    nftw(goodDir, RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
    if (failed == 0) {
        printf("all checks passed\n");
    }
    /* The exit status is 0 only when both scenarios passed; otherwise it is 1. */
    return failed;
}
