// The Java bridge: two natives registered on com.velmora.ostrel.OstrelJniInterface that make the
// modem save its logs now or take a water-line and time command, both on the "tarvik" channel.
// The natives run on any Java thread and take no lock of their own.
#include <android/log.h>
#include <jni.h>

#include "cp_channel.h"
#include "ostreljni.h"

namespace {

constexpr const char kTag[] = "OEMINFO";
constexpr const char kClassPath[] = "com/velmora/ostrel/OstrelJniInterface";
constexpr const char kBridgeModem[] = "tarvik";
constexpr const char kSaveLogCommand[] = "AT^LOGSAVE";

// A Java string's modified UTF-8 characters, released when it goes.
class JavaChars {
public:
    JavaChars(JNIEnv* env, jstring text)
        : env_(env),
          text_(text),
          chars_(text != nullptr ? env->GetStringUTFChars(text, nullptr) : nullptr) {}
    ~JavaChars() {
        if (chars_ != nullptr) env_->ReleaseStringUTFChars(text_, chars_);
    }
    JavaChars(const JavaChars&) = delete;
    JavaChars& operator=(const JavaChars&) = delete;

    const char* get() const { return chars_; }

private:
    JNIEnv* env_;
    jstring text_;
    const char* chars_;
};

jboolean saveLogNowNative(JNIEnv* /*env*/, jobject /*self*/) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "ostrel jni saveLogNow");
    ostrel::cp_channel_select_modem(kBridgeModem);
    int result = send_at_command(kSaveLogCommand);
    // The "/n" is part of the message as it has always been written.
    __android_log_print(ANDROID_LOG_ERROR, kTag, "save log now result = %d/n", result);
    return result == 0 ? JNI_TRUE : JNI_FALSE;
}

jboolean setWaterlineAndTimeNative(JNIEnv* env, jobject /*self*/, jstring command) {
    // A null string, or characters the VM cannot hand out (an OutOfMemoryError is then pending
    // and reaches the Java caller), send nothing.
    JavaChars line(env, command);
    if (line.get() == nullptr) return JNI_FALSE;
    __android_log_print(ANDROID_LOG_ERROR, kTag, "ostrel jni setWaterlineAndTime at_cmd:%s",
                        line.get());
    ostrel::cp_channel_select_modem(kBridgeModem);
    // The Java side composes the whole command line; it is sent as it is.
    int result = send_at_command(line.get());
    __android_log_print(ANDROID_LOG_ERROR, kTag, "set water line and time result = %d/n", result);
    return result == 0 ? JNI_TRUE : JNI_FALSE;
}

// In the order the natives are registered. JNI's record wants non-const strings.
const JNINativeMethod kNatives[] = {
    {const_cast<char*>("setWaterlineAndTime"), const_cast<char*>("(Ljava/lang/String;)Z"),
     reinterpret_cast<void*>(&setWaterlineAndTimeNative)},
    {const_cast<char*>("saveLogNow"), const_cast<char*>("()Z"),
     reinterpret_cast<void*>(&saveLogNowNative)},
};

bool register_natives(JNIEnv* env) {
    jclass owner = env->FindClass(kClassPath);
    if (owner == nullptr) {
        // Cleared so that the VM refuses the library for its version result, with an
        // UnsatisfiedLinkError, rather than rethrowing the lookup's NoClassDefFoundError.
        env->ExceptionClear();
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "Native registration unable to find class '%s'", kClassPath);
        return false;
    }
    jint registered = env->RegisterNatives(owner, kNatives,
                                           static_cast<jint>(sizeof kNatives / sizeof *kNatives));
    env->DeleteLocalRef(owner);
    if (registered < 0) {
        env->ExceptionClear();
        __android_log_print(ANDROID_LOG_ERROR, kTag, "RegisterNatives failed for '%s'", kClassPath);
        return false;
    }
    return true;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "JNI_OnLoad");
    void* env = nullptr;
    if (vm->GetEnv(&env, JNI_VERSION_1_4) != JNI_OK || env == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "ERROR: GetEnv failed");
        return -1;
    }
    if (!register_natives(static_cast<JNIEnv*>(env))) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "ERROR: registerNatives failed");
        return -1;
    }
    return JNI_VERSION_1_4;
}
