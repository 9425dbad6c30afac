/*
 * offload_demo <device ip> [<executor tag> [<application name>]]
 *
 * A host program written against the public C header alone: it adds a
 * device, creates a context, allocates device memory, copies data there and
 * back, looks up memcpy in the executor's C image, runs it on device memory,
 * checks the result by copying it back, and releases everything. Each step is
 * printed; the exit status is 0 only when every step went right.
 *
 * The host runtime reads its configuration from the ZOK_CONFIG_PATH folder
 * ("zok_user.conf": communication_port, host_tls_switch, cert_path). Build:
 *   cc offload_demo.c -I build/include -L build/lib -lzok_offload_host
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zok_host_offload_if.h"

#define DEMO_BYTES 4096U
#define DEMO_STEPS 10

static int g_step = 0;

/* Prints the step and its outcome; true when status is 0. */
static int Step(const char* what, ZokOffloadStatus status)
{
    ++g_step;
    if (status == ZOK_SUCCESS) {
        printf("[%d/%d] %s: ok\n", g_step, DEMO_STEPS, what);
    } else {
        printf("[%d/%d] %s: failed with status %d\n", g_step, DEMO_STEPS, what, (int)status);
    }
    fflush(stdout);
    return status == ZOK_SUCCESS;
}

static void Fill(unsigned char* bytes, unsigned seed)
{
    for (unsigned i = 0; i < DEMO_BYTES; ++i) {
        bytes[i] = (unsigned char)(i * 31U + seed);
    }
}

/* The offloaded part, once a context is current: 1 when all went right. */
static int RunOnDevice(void)
{
    static unsigned char source[DEMO_BYTES];
    static unsigned char back[DEMO_BYTES];
    /* Any bytes name the C image: the executor's C image is its binding library. */
    static const char imageName[] = "libc functions of the executor";
    ZokDevPtr src = 0;
    ZokDevPtr dst = 0;
    ZokImageHandle image = NULL;
    ZokFunc copy = 0;
    int ok = Step("allocate two device buffers", ZokMemAlloc(DEMO_BYTES, &src)) &&
             ZokMemAlloc(DEMO_BYTES, &dst) == ZOK_SUCCESS;
    Fill(source, 7U);
    ok = ok && Step("copy 4096 bytes to the device", ZokMemcpyH2D(src, source, DEMO_BYTES));
    memset(back, 0, sizeof(back));
    ok = ok && Step("copy them back", ZokMemcpyD2H(back, src, DEMO_BYTES)) &&
         Step("compare", memcmp(back, source, DEMO_BYTES) == 0 ? ZOK_SUCCESS : ZOK_ERROR_MEM_EXCHANGE);
    ok = ok && ZokImageLoad(imageName, sizeof(imageName), &image) == ZOK_SUCCESS &&
         Step("look up memcpy", ZokImageGetFunction(image, "memcpy", &copy));
    if (ok) {
        void* args[3] = {(void*)(uintptr_t)dst, (void*)(uintptr_t)src, (void*)(uintptr_t)DEMO_BYTES};
        ok = Step("run memcpy(dst, src, 4096) on the device", ZokOffloadRun(NULL, copy, args, 3));
    }
    memset(back, 0, sizeof(back));
    ok = ok && Step("copy the result back and compare",
                    ZokMemcpyD2H(back, dst, DEMO_BYTES) == ZOK_SUCCESS && memcmp(back, source, DEMO_BYTES) == 0
                        ? ZOK_SUCCESS
                        : ZOK_ERROR_MEM_EXCHANGE);
    if (image != NULL && ZokImageUnload(image) != ZOK_SUCCESS) {
        ok = 0;
    }
    if ((src != 0 && ZokMemFree(src) != ZOK_SUCCESS) || (dst != 0 && ZokMemFree(dst) != ZOK_SUCCESS)) {
        ok = 0;
    }
    return ok;
}

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: offload_demo <device ip> [<executor tag> [<application name>]]\n");
        return 2;
    }
    const char* ip = argv[1];
    uint32_t tag = argc > 2 ? (uint32_t)strtoul(argv[2], NULL, 10) : 7U;
    const char* appName = argc > 3 ? argv[3] : "offload_demo";
    ZokDeviceHandle device = NULL;
    ZokCtxHandle ctx = NULL;
    char what[160];
    snprintf(what, sizeof(what), "add device %s", ip);
    int ok = Step(what, ZokDeviceAdd(ZOK_DEVICE_TYPE_SOCKET, ip, (uint32_t)strlen(ip), &device));
    if (ok) {
        snprintf(what, sizeof(what), "create a context (executor tag %" PRIu32 ", application %s)", tag, appName);
        ok = Step(what, ZokCtxShareCreate(device, &ctx, tag, appName));
    }
    ok = ok && RunOnDevice();
    /* A context is released even when its set-up failed. */
    ZokOffloadStatus released = ctx != NULL ? ZokCtxRelease(ctx) : ZOK_SUCCESS;
    if (device != NULL && ZokDeviceDel(ZOK_DEVICE_TYPE_SOCKET, device) != ZOK_SUCCESS) {
        released = ZOK_ERROR_DEVICE_DEL;
    }
    ok = Step("release memory, context and device", released) && ok;
    printf("%s\n", ok && g_step == DEMO_STEPS ? "offload demo: all steps passed" : "offload demo: FAILED");
    return ok && g_step == DEMO_STEPS ? 0 : 1;
}
