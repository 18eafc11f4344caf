#pragma once
// DeepFilterNet bundles that fail to build, each with the error text create_denoiser returns.
#include <string>
#include <vector>

#include "deepfilter/bundle_builder.h"
#include "deepfilter/model_bundle.h"

namespace hushwave::test {

struct FailingBundle {
    const char* what;
    std::vector<std::byte> archive;
    const char* error;
};

inline std::vector<FailingBundle> failing_bundles() {
    const auto shipped = deepfilter::load_builtin_bundle();
    auto text = [](const std::vector<std::byte>& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); };
    return {
        {"bundle that does not unpack", std::vector<std::byte>(128, std::byte{0x1f}), "DeepFilterNet model failed to load"},
        // Unpacks and builds all three networks, then is refused for its hop size.
        {"hop size 240",
         make_bundle({{"tmp/export/enc.onnx", text(shipped.enc)},
                      {"tmp/export/erb_dec.onnx", text(shipped.erb_dec)},
                      {"tmp/export/df_dec.onnx", text(shipped.df_dec)},
                      {"tmp/export/config.ini", config_text("", "deepfilternet3", "240")}}),
         "DeepFilterNet hop_size 240 != expected 480"},
    };
}

}  // namespace hushwave::test
