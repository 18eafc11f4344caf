// The idle wait on Linux: nanosleep already sleeps with microsecond resolution (high-resolution
// timers, plus the thread's timer slack of 50 us).
#include "audio/idle_wait.h"

#include <thread>

namespace hushwave::audio {

IdleWait::IdleWait(std::chrono::microseconds period) : period_(period) {}

IdleWait::~IdleWait() = default;

void IdleWait::wait() { std::this_thread::sleep_for(period_); }

}  // namespace hushwave::audio
