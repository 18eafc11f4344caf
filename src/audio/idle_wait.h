#pragma once
// The denoise worker's idle wait, made to really wait on each system. One interface; the
// system-specific part lives in idle_wait_linux.cpp or idle_wait_win32.cpp, chosen by CMake.
#include <chrono>

namespace hushwave::audio {

// How an IdleWait waits, finest first.
enum class IdleWaitKind {
    sleep,                  // the system's timed sleep: nanosleep (Linux), Sleep(1) (Windows, last resort)
    timer,                  // a waitable timer at the system tick, raised to 1 ms while the wait lives
    high_resolution_timer,  // a high-resolution waitable timer (Windows 10 1803 and later)
};

// Sleeps the calling thread for about `period` on each wait(), never returning at once: a wait shorter than the system tick becomes one tick, not a spin (mingw's sleep_for turns
// 0.5 ms into Sleep(0), which only yields). Create, wait and destroy on the same thread; holds one
// system timer (Windows), created by the constructor so that wait() allocates nothing.
class IdleWait {
public:
    explicit IdleWait(std::chrono::microseconds period);
    ~IdleWait();
    IdleWait(const IdleWait&) = delete;
    IdleWait& operator=(const IdleWait&) = delete;

    // Blocks for about the period. Real-time safe: no allocation, no lock.
    void wait();

    IdleWaitKind kind() const { return kind_; }

private:
    std::chrono::microseconds period_;
    IdleWaitKind kind_ = IdleWaitKind::sleep;
    void* timer_ = nullptr;           // Windows: the waitable timer's handle
    bool raised_resolution_ = false;  // Windows: timeBeginPeriod(1) taken, to give back
};

}  // namespace hushwave::audio
