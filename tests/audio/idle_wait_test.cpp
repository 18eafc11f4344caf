#include "audio/idle_wait.h"

#include <gtest/gtest.h>

#include <chrono>

#include "audio/denoise_worker.h"

namespace hushwave::audio {
namespace {

// A wait that returns at once turns the worker's idle loop into a busy core. The bound is a floor,
// which no slow machine breaks: 40 waits of 0.5 ms take at least 10 ms, half of what they ask for
// (a timer may fire a little early on the system's clock), where a zero-length wait takes
// microseconds.
TEST(IdleWait, EachWaitSleepsInsteadOfReturningAtOnce) {
    IdleWait idle(IDLE_SLEEP);
    constexpr int waits = 40;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < waits; ++i) idle.wait();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, waits * IDLE_SLEEP / 2) << "kind " << static_cast<int>(idle.kind());
}

}  // namespace
}  // namespace hushwave::audio
