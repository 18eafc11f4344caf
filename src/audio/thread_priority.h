#pragma once
// Real-time scheduling for the audio threads. One interface; the system-specific part lives in
// thread_priority_linux.cpp or thread_priority_win32.cpp, chosen by CMake.
#include <cstdint>
#include <expected>
#include <string>

namespace hushwave::audio {

// The system's id of a thread (Linux: the kernel task id; Windows: the thread id); 0 is never a thread.
using ThreadId = std::uint64_t;

// The calling thread's id. Wait-free and allocation-free: an audio callback may call it.
ThreadId current_thread_id();

// How urgent a thread is. The device callbacks only copy samples and must never be late, so they
// rank above the denoise worker, whose frames take milliseconds of computation.
enum class AudioThreadRole { callback, worker };

// Asks the system to schedule `thread` (of this process) as real-time audio: SCHED_FIFO directly
// when the process may (root, CAP_SYS_NICE or RLIMIT_RTPRIO), else through RealtimeKit on the
// system D-Bus, else a raised nice level; on Windows the "Pro Audio" MMCSS class, else
// THREAD_PRIORITY_TIME_CRITICAL. Returns what was granted ("SCHED_FIFO 3", "nice -11", ...) or why
// nothing was. May block (a D-Bus round trip): never call it from an audio callback.
std::expected<std::string, std::string> raise_audio_priority(ThreadId thread, AudioThreadRole role);

}  // namespace hushwave::audio
