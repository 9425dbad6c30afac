// The in-JVM start of the device service: ZokServer.start runs the whole
// service as threads of the calling Java process.
#include <jni.h>

#include "zok_java_package.h"
#include "zok_log.h"
#include "zok_offload_device_lib_if.h"

extern "C" JNIEXPORT void JNICALL ZOK_JNI_NATIVE(ZokServer, start)(JNIEnv* env, jclass /*cls*/)
{
    if (ZokOffloadDeviceLibInit() == 0) {
        return;
    }
    ZOK_LOG_ERROR << "[JNI] Init zok offload failed";
    jclass exception = env->FindClass(ZOK_JAVA_CLASS("ZokException"));
    if (exception != nullptr) {
        env->ThrowNew(exception, "Init zok offload failed");
        env->DeleteLocalRef(exception);
    }
}
