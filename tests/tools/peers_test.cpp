#include "peers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/signals.h"

namespace hushwave::peers {

// The delay each peer declares is where its output lines up with the input, and each one
// really suppresses stationary noise (after adapting for a second).
TEST(Peers, DeclaredDelayMatchesAndNoiseIsSuppressed) {
    for (const char* name : {"speex", "webrtc"}) {
        SCOPED_TRACE(name);
        auto peer = create_peer(name);
        ASSERT_TRUE(peer) << peer.error();
        const std::size_t frames = 300;
        // Bursts of noise switched on and off three times a second: broadband and non-stationary.
        auto x = test::noise(frames * FRAME_SIZE, 0.1, 5);
        for (std::size_t i = 0; i < x.size(); ++i)
            if (std::sin(static_cast<double>(i) * 2.0 * M_PI * 3.0 / 48000.0) <= 0.0) x[i] *= 0.01f;
        std::vector<float> y(x.size());
        for (std::size_t f = 0; f < frames; ++f)
            peer->denoiser->process(std::span<const float, FRAME_SIZE>(x.data() + f * FRAME_SIZE, FRAME_SIZE),
                                    std::span<float, FRAME_SIZE>(y.data() + f * FRAME_SIZE, FRAME_SIZE));
        std::size_t best = 0;
        double best_value = -1.0;
        for (std::size_t lag = 0; lag < 2000; ++lag) {
            double s = 0.0;
            for (std::size_t i = 20000; i + lag < x.size(); ++i) s += x[i] * y[i + lag];
            if (s > best_value) {
                best_value = s;
                best = lag;
            }
        }
        EXPECT_EQ(best, peer->delay_samples);

        auto peer2 = create_peer(name);
        const auto steady = test::noise(frames * FRAME_SIZE, 0.05, 9);
        std::vector<float> z(steady.size());
        for (std::size_t f = 0; f < frames; ++f)
            peer2->denoiser->process(std::span<const float, FRAME_SIZE>(steady.data() + f * FRAME_SIZE, FRAME_SIZE),
                                     std::span<float, FRAME_SIZE>(z.data() + f * FRAME_SIZE, FRAME_SIZE));
        double in = 0.0, out = 0.0;
        for (std::size_t i = 100 * FRAME_SIZE; i < steady.size(); ++i) {
            in += steady[i] * steady[i];
            out += z[i] * z[i];
        }
        EXPECT_LT(10.0 * std::log10(out / in), -6.0);
    }
    EXPECT_FALSE(create_peer("nope"));
}

}  // namespace hushwave::peers
