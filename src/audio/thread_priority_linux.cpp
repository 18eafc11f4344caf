// Real-time scheduling on Linux: sched_setscheduler when permitted, else RealtimeKit, else nice.
#include "audio/thread_priority.h"

#include <dbus/dbus.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hushwave::audio {

namespace {

// Below the sound servers' own threads (PulseAudio asks for 5, PipeWire's data loop for more),
// so that our callbacks never delay the mixing that consumes them; and within RealtimeKit's
// default ceiling of 20.
int fifo_priority(AudioThreadRole role) { return role == AudioThreadRole::callback ? 4 : 3; }
// The nice level when real-time scheduling is refused; RealtimeKit's default floor is -11.
int nice_level(AudioThreadRole role) { return role == AudioThreadRole::callback ? -11 : -10; }

// One synchronous call to RealtimeKit on the system bus. RealtimeKit grants only to threads whose
// process limits RLIMIT_RTTIME (a runaway real-time thread then gets SIGXCPU instead of freezing
// the desktop); 200 ms of CPU time without sleeping is far beyond any frame of ours.
std::expected<void, std::string> ask_realtimekit(const char* method, ThreadId thread, int value) {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) == 0 && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > 200000)) {
        limit.rlim_cur = 200000;
        if (limit.rlim_max == RLIM_INFINITY) limit.rlim_max = 200000;
        setrlimit(RLIMIT_RTTIME, &limit);
    }
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    if (bus == nullptr) {
        std::string text = error.message != nullptr ? error.message : "no system bus";
        dbus_error_free(&error);
        return std::unexpected(text);
    }
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    std::expected<void, std::string> result;
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                                                     "org.freedesktop.RealtimeKit1", method);
    if (call == nullptr) {
        result = std::unexpected(std::string("out of memory"));
    } else {
        const dbus_uint64_t id = thread;
        const dbus_uint32_t priority = static_cast<dbus_uint32_t>(value);
        const dbus_int32_t nice = value;
        const bool appended = std::strcmp(method, "MakeThreadRealtime") == 0
                                  ? dbus_message_append_args(call, DBUS_TYPE_UINT64, &id, DBUS_TYPE_UINT32, &priority,
                                                             DBUS_TYPE_INVALID)
                                  : dbus_message_append_args(call, DBUS_TYPE_UINT64, &id, DBUS_TYPE_INT32, &nice,
                                                             DBUS_TYPE_INVALID);
        DBusMessage* reply =
            appended ? dbus_connection_send_with_reply_and_block(bus, call, 1000, &error) : nullptr;
        if (reply == nullptr)
            result = std::unexpected(std::string(error.message != nullptr ? error.message : "no reply"));
        else
            dbus_message_unref(reply);
        dbus_message_unref(call);
    }
    dbus_error_free(&error);
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return result;
}

}  // namespace

ThreadId current_thread_id() { return static_cast<ThreadId>(::syscall(SYS_gettid)); }

std::expected<std::string, std::string> raise_audio_priority(ThreadId thread, AudioThreadRole role) {
    const pid_t tid = static_cast<pid_t>(thread);
    const int priority = fifo_priority(role);
    // SCHED_RESET_ON_FORK: a child process (a helper the program starts) does not inherit it.
    sched_param param{};
    param.sched_priority = priority;
    if (::sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0)
        return "SCHED_FIFO " + std::to_string(priority);
    const std::string direct = std::strerror(errno);

    // RealtimeKit grants real time only under RLIMIT_RTTIME, and a worker catching up on a backlog
    // can compute longer than that without sleeping: it would be killed. It asks for a nice level.
    std::expected<void, std::string> realtime = std::unexpected(std::string("not asked for the worker"));
    if (role == AudioThreadRole::callback) {
        realtime = ask_realtimekit("MakeThreadRealtime", thread, priority);
        if (realtime) return "SCHED_RR " + std::to_string(priority) + " (RealtimeKit)";
    }

    const int nice = nice_level(role);
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) return "nice " + std::to_string(nice);
    if (ask_realtimekit("MakeThreadHighPriority", thread, nice))
        return "nice " + std::to_string(nice) + " (RealtimeKit)";
    return std::unexpected("real-time scheduling refused (" + direct + "; RealtimeKit: " + realtime.error() + ")");
}

}  // namespace hushwave::audio
