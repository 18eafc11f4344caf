#include "deepfilter/deepfilter_denoiser.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "bundle_builder.h"
#include "support/signals.h"

namespace hushwave::deepfilter {
namespace {

std::string text(const std::vector<std::byte>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The shipped networks with a config.ini of our choosing.
std::vector<std::byte> bundle_with(const std::string& config, std::string enc = "") {
    static const ModelBundle shipped = load_builtin_bundle();
    return test::make_bundle({{"tmp/export/enc.onnx", enc.empty() ? text(shipped.enc) : enc},
                              {"tmp/export/erb_dec.onnx", text(shipped.erb_dec)},
                              {"tmp/export/df_dec.onnx", text(shipped.df_dec)},
                              {"tmp/export/config.ini", config}});
}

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
    const std::string failed = "DeepFilterNet model failed to load";

    struct Case {
        const char* what;
        std::vector<std::byte> archive;
        std::string expected;
    };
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
    EXPECT_TRUE(DeepFilterDenoiser::create(bundle_with(good)));
}

TEST(DeepFilterDenoiser, EnginesAreIndependentAndWriteEveryOutputSample) {
    auto a = DeepFilterDenoiser::create();
    ASSERT_TRUE(a) << a.error();
    const auto input = test::noise(10 * FRAME_SIZE, 0.05, 17);
    auto frame = [&](std::size_t f) { return std::span<const float, FRAME_SIZE>(input.data() + f * FRAME_SIZE, FRAME_SIZE); };
    std::array<float, FRAME_SIZE> out_a, out_b;
    for (std::size_t f = 0; f < 5; ++f) (*a)->process(frame(f), out_a);
    auto b = DeepFilterDenoiser::create();
    auto fresh = DeepFilterDenoiser::create();
    ASSERT_TRUE(b && fresh);
    a->reset();  // destroying one engine leaves the others as they were
    for (std::size_t f = 0; f < 5; ++f) {
        out_a.fill(std::numeric_limits<float>::quiet_NaN());
        out_b.fill(std::numeric_limits<float>::quiet_NaN());
        (*b)->process(frame(f), out_a);
        (*fresh)->process(frame(f), out_b);
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
            ASSERT_FALSE(std::isnan(out_a[i]));
            ASSERT_EQ(out_a[i], out_b[i]);
        }
    }
}

}  // namespace
}  // namespace hushwave::deepfilter
