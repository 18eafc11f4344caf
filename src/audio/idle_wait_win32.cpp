// The idle wait on Windows. Sleep() counts in whole milliseconds of the system tick (15.6 ms unless
// someone raised the resolution), and the toolchain's sleep_for rounds 0.5 ms down to Sleep(0),
// which returns at once: the worker would keep a core busy. A waitable timer takes its due time in
// 100 ns units; the high-resolution kind fires on time whatever the tick.
#include "audio/idle_wait.h"

#include <windows.h>
#include <timeapi.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace hushwave::audio {

IdleWait::IdleWait(std::chrono::microseconds period) : period_(period) {
    constexpr DWORD access = TIMER_MODIFY_STATE | SYNCHRONIZE;
    if (HANDLE timer = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, access)) {
        timer_ = timer;
        kind_ = IdleWaitKind::high_resolution_timer;
        return;
    }
    // Older systems refuse the flag (ERROR_INVALID_PARAMETER): a plain timer, which fires on the
    // system tick; a 1 ms tick keeps the worker within a millisecond of its frames.
    raised_resolution_ = ::timeBeginPeriod(1) == TIMERR_NOERROR;
    if (HANDLE timer = ::CreateWaitableTimerExW(nullptr, nullptr, 0, access)) {
        timer_ = timer;
        kind_ = IdleWaitKind::timer;
    }
}

IdleWait::~IdleWait() {
    if (timer_ != nullptr) ::CloseHandle(static_cast<HANDLE>(timer_));
    if (raised_resolution_) ::timeEndPeriod(1);
}

void IdleWait::wait() {
    if (timer_ != nullptr) {
        LARGE_INTEGER due{};
        due.QuadPart = -static_cast<LONGLONG>(period_.count()) * 10;  // negative: relative, in 100 ns
        if (::SetWaitableTimer(static_cast<HANDLE>(timer_), &due, 0, nullptr, nullptr, FALSE) &&
            ::WaitForSingleObject(static_cast<HANDLE>(timer_), INFINITE) == WAIT_OBJECT_0)
            return;
    }
    ::Sleep(1);  // never 0: that only yields, and the caller would spin
}

}  // namespace hushwave::audio
