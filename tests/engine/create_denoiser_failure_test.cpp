// A DeepFilterNet engine that cannot be built, through create_denoiser: its error text comes
// back, nothing of it stays allocated, and RNNoise can still be built and runs as a fresh one.
#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "deepfilter/bundle_builder.h"
#include "deepfilter/model_bundle.h"
#include "engine/create_denoiser.h"
#include "rnnoise/rnnoise_denoiser.h"
#include "support/signals.h"

namespace hushwave {
namespace {

std::string text(const std::vector<std::byte>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

TEST(CreateDenoiser, FailedDeepFilterNetBuildLeavesNothingBehind) {
    const auto shipped = deepfilter::load_builtin_bundle();
    const std::vector<std::byte> truncated(128, std::byte{0x1f});
    // Unpacks and builds all three networks, then is refused for its hop size.
    const std::vector<std::byte> wrong_hop = test::make_bundle({{"tmp/export/enc.onnx", text(shipped.enc)},
                                                                {"tmp/export/erb_dec.onnx", text(shipped.erb_dec)},
                                                                {"tmp/export/df_dec.onnx", text(shipped.df_dec)},
                                                                {"tmp/export/config.ini", test::config_text("", "deepfilternet3", "240")}});
    struct Case {
        const char* what;
        const std::vector<std::byte>* bundle;
        const char* error;
    };
    for (const Case& c : {Case{"bundle that does not unpack", &truncated, "DeepFilterNet model failed to load"},
                          Case{"hop size 240", &wrong_hop, "DeepFilterNet hop_size 240 != expected 480"}}) {
        SCOPED_TRACE(c.what);
        auto d = create_denoiser(EngineKind::DeepFilterNet, *c.bundle);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), c.error);
#if defined(__GLIBC__)
        // Whatever a failed build leaves allocated piles up over repeated attempts. The heap in
        // use first grows for some dozens of builds while the allocator settles (measured: flat
        // from the 48th build of the bigger case on), so only the builds after that count.
        for (int i = 0; i < 48; ++i) ASSERT_FALSE(create_denoiser(EngineKind::DeepFilterNet, *c.bundle));
        const std::size_t before = mallinfo2().uordblks;
        for (int i = 0; i < 16; ++i) ASSERT_FALSE(create_denoiser(EngineKind::DeepFilterNet, *c.bundle));
        const std::size_t after = mallinfo2().uordblks;
        EXPECT_LT(after, before + 512) << "heap in use grew by " << after - before << " bytes over 16 failed builds";
#endif
    }

    auto engine = create_denoiser(EngineKind::RNNoise);
    ASSERT_TRUE(engine) << engine.error();
    rnnoise::RnnoiseDenoiser fresh;
    auto input = test::noise(20 * FRAME_SIZE, 0.05, 3);
    test::add(input, test::sine(input.size(), 190.0, 0.2));
    std::array<float, FRAME_SIZE> got, want;
    for (std::size_t f = 0; f < 20; ++f) {
        const std::span<const float, FRAME_SIZE> frame(input.data() + f * FRAME_SIZE, FRAME_SIZE);
        (*engine)->process(frame, got);
        fresh.process(frame, want);
        ASSERT_EQ(got, want) << "frame " << f;
    }
}

}  // namespace hushwave
