#pragma once
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace hushwave {

// Samples per frame: 10 ms of mono audio, the unit every engine consumes and produces.
inline constexpr std::size_t FRAME_SIZE = 480;
// The one sample rate of the audio path and the engines, in Hz.
inline constexpr int SAMPLE_RATE = 48000;

// Stops the program with `message` on standard error when a programming error is detected
// (wrong frame length, index out of range, broken invariant). Never returns an error value.
inline void require(bool ok, const char* message) {
    if (!ok) [[unlikely]] {
        std::fputs(message, stderr);
        std::fputc('\n', stderr);
        std::abort();
    }
}

}  // namespace hushwave
