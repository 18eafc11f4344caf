/*
 * Checks the complete DeepFilterNet engine: loading a bundle, running several engines on one
 * model, and the delay it reports. Altered bundles are made by packing the shipped networks with a
 * generated config.ini, so each case differs from a working bundle in one chosen place. Audio is
 * fed in frames of FRAME_SIZE samples, and outputs are compared with a separate reference run or
 * with the delayed input.
 */
#include "deepfilter/deepfilter_denoiser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "bundle_builder.h"
#include "support/signals.h"

namespace hushwave::deepfilter {
namespace {

// The length is passed explicitly because network data may contain zero bytes, which would end a C
// string early.
std::string text(const std::vector<std::byte>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The shipped networks with a config.ini of our choosing.
std::vector<std::byte> bundle_with(const std::string& config, std::string enc = "") {
    // Loaded on the first call and kept, since many cases repack the same networks. A caller may
    // swap the encoder; the two decoders are always the shipped ones.
    static const ModelBundle shipped = load_builtin_bundle();
    return test::make_bundle({{"tmp/export/enc.onnx", enc.empty() ? text(shipped.enc) : enc},
                              {"tmp/export/erb_dec.onnx", text(shipped.erb_dec)},
                              {"tmp/export/df_dec.onnx", text(shipped.df_dec)},
                              {"tmp/export/config.ini", config}});
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, or the loop would not end. If it does not occur,
// the text comes back unchanged, and a case relying on it would then test a good bundle.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

TEST(DeepFilterDenoiser, MalformedBundlesGiveTheirErrorTexts) {
    const auto shipped = builtin_bundle_bytes();
    const std::vector<std::byte> truncated(shipped.begin(), shipped.begin() + static_cast<std::ptrdiff_t>(shipped.size() / 2));
    std::vector<std::byte> not_tar = test::make_bundle({{"x", "y"}});
    not_tar.resize(40);  // a gzip stream that ends before its first tar header
    const std::string good = test::config_text();
    const std::string enc = text(load_builtin_bundle().enc);
    // Damaged archives and configurations that lack a section or key all give this one general
    // text. Faults found later, while the engine is being built from the values and networks,
    // carry their own detail.
    const std::string failed = "DeepFilterNet model failed to load";

    struct Case {
        const char* what;
        std::vector<std::byte> archive;
        std::string expected;
    };
    // Sigmoix has the same length as Sigmoid, so the length fields inside the ONNX data stay right
    // and the model still parses; only the operator lookup fails.
    const std::vector<Case> cases = {
        {"truncated gzip", truncated, failed},
        {"tar that cannot be walked", not_tar, failed},
        {"member that cannot be read", std::vector<std::byte>(truncated.begin(), truncated.begin() + 100000), failed},
        {"config.ini that fails to parse", bundle_with(good + "no equals sign here\n"), failed},
        {"missing section", bundle_with(replace_all(good, "[deepfilternet]", "[other]")), failed},
        {"missing key", bundle_with(replace_all(good, "conv_ch = 64\n", "")), failed},
        {"non-numeric value", bundle_with(test::config_text("", "deepfilternet3", "four")), "DfTract::new: invalid digit found in string"},
        {"deepfilternet2", bundle_with(test::config_text("", "deepfilternet2")),
         "DfTract::new: DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."},
        {"DeepFilterNet3", bundle_with(test::config_text("", "DeepFilterNet3")), "DfTract::new: Unsupported model type DeepFilterNet3"},
        {"hop size 240", bundle_with(test::config_text("", "deepfilternet3", "240")), "DeepFilterNet hop_size 240 != expected 480"},
        {"network with an unknown operator", bundle_with(good, replace_all(enc, "Sigmoid", "Sigmoix")),
         "DfTract::new: encoder: node '/Sigmoix' (Sigmoix): unsupported operator Sigmoix"},
        {"network that is not ONNX", bundle_with(good, "not a model"), "DfTract::new: encoder: model: not a readable ONNX model"},
        // Sizes are bounded before they size a buffer (2^34 would ask for a 64 GiB window).
        {"fft_size 2^34", bundle_with(replace_all(good, "fft_size = 960", "fft_size = 17179869184")),
         "DfTract::new: fft_size = 17179869184 is out of range (at most 16384)"},
        {"df_order 10^6", bundle_with(replace_all(good, "df_order = 5", "df_order = 1000000")),
         "DfTract::new: df_order = 1000000 is out of range (at most 64)"},
        {"conv_ch 2^40", bundle_with(replace_all(good, "conv_ch = 64", "conv_ch = 1099511627776")),
         "DfTract::new: conv_ch = 1099511627776 is out of range (at most 4096)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = DeepFilterDenoiser::create(c.archive);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), c.expected);
    }
    // The same builder with an unmodified configuration must load, which shows that the failures
    // above come from the changes and not from the packing.
    EXPECT_TRUE(DeepFilterDenoiser::create(bundle_with(good)));
}

TEST(DeepFilterDenoiser, EnginesOfTheSharedModelKeepTheirStreamsApart) {
    // Reference: one engine of a separately prepared model, on each signal alone.
    const auto x = test::noise(10 * FRAME_SIZE, 0.05, 17);
    const auto y = test::noise(10 * FRAME_SIZE, 0.3, 5);
    // Prepared from the same bytes but apart from the built-in model, so the reference cannot be
    // disturbed by the engines under test.
    auto separate = prepare_model(builtin_bundle_bytes());
    ASSERT_TRUE(separate) << separate.error();
    auto frame = [](const std::vector<float>& s, std::size_t f) {
        return std::span<const float, FRAME_SIZE>(s.data() + f * FRAME_SIZE, FRAME_SIZE);
    };
    auto run_alone = [&](const std::vector<float>& s) {
        // A new engine for each signal, so the reference for y carries no state over from x.
        DeepFilterDenoiser lone(*separate);
        std::vector<float> out(s.size());
        for (std::size_t f = 0; f < 10; ++f) lone.process(frame(s, f), std::span<float, FRAME_SIZE>(out.data() + f * FRAME_SIZE, FRAME_SIZE));
        return out;
    };
    const auto want_x = run_alone(x), want_y = run_alone(y);

    // Engines of the built-in model share it; run two interleaved, start a third half-way and
    // destroy the second before the end. Every output sample is written and equals the reference.
    auto made_a = DeepFilterDenoiser::create();
    auto made_b = DeepFilterDenoiser::create();
    ASSERT_TRUE(made_a && made_b);
    std::unique_ptr<DeepFilterDenoiser> a = std::move(*made_a), b = std::move(*made_b), late;
    std::array<float, FRAME_SIZE> out;
    auto expect_frame = [&](DeepFilterDenoiser& d, const std::vector<float>& in, std::size_t f, const std::vector<float>& want) {
        // NaN compares unequal to everything, so a sample that process leaves unwritten fails the
        // check below.
        out.fill(std::numeric_limits<float>::quiet_NaN());
        d.process(frame(in, f), out);
        // Equality is exact: both runs do the same arithmetic, so any difference points to state
        // leaking between engines. A failed assertion leaves only this lambda, and the loop goes
        // on to the next engine.
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) ASSERT_EQ(out[i], want[f * FRAME_SIZE + i]) << "frame " << f << " sample " << i;
    };
    for (std::size_t f = 0; f < 10; ++f) {
        SCOPED_TRACE(f);
        // The late engine hears y from its beginning while the others are in mid-stream: at f = 5
        // it gets frame 0, and at f = 9 frame 4. It must match the reference as if it had run
        // alone.
        if (f == 5) late = std::move(*DeepFilterDenoiser::create());
        if (f == 8) b.reset();  // destroying one engine leaves the others as they were
        expect_frame(*a, x, f, want_x);
        if (b) expect_frame(*b, y, f, want_y);
        if (late) expect_frame(*late, y, f - 5, want_y);
    }
}

TEST(DeepFilterDenoiser, DelayFollowsTheBundlesConfiguration) {
    // With every frame above the band-gain range nothing is changed: the input comes back exactly
    // delay_samples() later, for any look-ahead the configuration gives.
    auto unprocessed = program_settings();
    // With every threshold at minus infinity, no finite estimate can fall below one, whatever the
    // networks make of the noise.
    unprocessed.min_lsnr_db = -std::numeric_limits<float>::infinity();
    unprocessed.max_erb_lsnr_db = -std::numeric_limits<float>::infinity();
    unprocessed.max_df_lsnr_db = -std::numeric_limits<float>::infinity();
    const auto input = test::noise(12 * FRAME_SIZE, 0.1, 21);
    for (const char* lookahead : {"1", "2", "3"}) {
        SCOPED_TRACE(lookahead);
        const auto archive = bundle_with(replace_all(test::config_text(), "conv_lookahead = 2", std::string("conv_lookahead = ") + lookahead));
        auto engine = DeepFilterDenoiser::create(archive);
        ASSERT_TRUE(engine) << engine.error();
        const std::size_t delay = (*engine)->delay_samples();
        // One frame plus one more for each frame of look-ahead: a value of 2 gives 480 + 2 * 480 =
        // 1440 samples.
        EXPECT_EQ(delay, FRAME_SIZE + static_cast<std::size_t>(std::stoi(lookahead)) * FRAME_SIZE);

        // The same archive is loaded again because the altered settings are passed to DfTract
        // directly. The delay reported by the denoiser is then held against the delay measured in
        // this output.
        auto bundle = load_model_bundle(archive);
        ASSERT_TRUE(bundle) << bundle.error();
        auto t = DfTract::create(*bundle, unprocessed);
        ASSERT_TRUE(t) << t.error();
        std::vector<float> out(input.size());
        for (std::size_t f = 0; f < 12; ++f)
            t->process(std::span(input).subspan(f * FRAME_SIZE, FRAME_SIZE), std::span(out).subspan(f * FRAME_SIZE, FRAME_SIZE));
        for (std::size_t i = 0; i < delay; ++i) ASSERT_NEAR(out[i], 0.0f, 1e-7f) << i;  // zero up to transform rounding
        // With a look-ahead of 2, out[1440] must be input[0]. Even the longest delay here, 1920
        // samples, leaves 3840 of the 5760 to compare.
        for (std::size_t i = delay; i < out.size(); ++i) ASSERT_NEAR(out[i], input[i - delay], 1e-6f) << i;
    }
    auto shipped = DeepFilterDenoiser::create();
    ASSERT_TRUE(shipped);
    // The shipped bundle must report the same figure as the generated one with a look-ahead of 2.
    EXPECT_EQ((*shipped)->delay_samples(), 1440u);
}

}  // namespace
}  // namespace hushwave::deepfilter
