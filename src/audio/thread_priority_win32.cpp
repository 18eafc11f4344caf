// Real-time scheduling on Windows: the multimedia class scheduler's "Pro Audio" task, else the
// time-critical thread priority.
#include "audio/thread_priority.h"

#include <windows.h>
#include <avrt.h>

namespace hushwave::audio {

ThreadId current_thread_id() { return static_cast<ThreadId>(::GetCurrentThreadId()); }

std::expected<std::string, std::string> raise_audio_priority(ThreadId thread, AudioThreadRole role) {
    // MMCSS registers only the calling thread; the audio library already registers its own
    // device threads, so another thread gets the plain priority below.
    if (thread == current_thread_id()) {
        DWORD task_index = 0;
        if (HANDLE task = ::AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index); task != nullptr) {
            ::AvSetMmThreadPriority(task, role == AudioThreadRole::callback ? AVRT_PRIORITY_CRITICAL
                                                                            : AVRT_PRIORITY_HIGH);
            return std::string("MMCSS Pro Audio");
        }
    }
    HANDLE handle = ::OpenThread(THREAD_SET_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(thread));
    if (handle == nullptr) return std::unexpected(std::string("OpenThread failed"));
    const int level = role == AudioThreadRole::callback ? THREAD_PRIORITY_TIME_CRITICAL : THREAD_PRIORITY_HIGHEST;
    const BOOL done = ::SetThreadPriority(handle, level);
    ::CloseHandle(handle);
    if (!done) return std::unexpected(std::string("SetThreadPriority failed"));
    return std::string(role == AudioThreadRole::callback ? "THREAD_PRIORITY_TIME_CRITICAL" : "THREAD_PRIORITY_HIGHEST");
}

}  // namespace hushwave::audio
