/*
 * Views the linked-in archive as bytes without copying it and unpacks it into a ModelBundle; an
 * archive that fails to load becomes a fatal fault.
 */
#include "deepfilter/fatal.h"
#include "deepfilter/model_bundle.h"

namespace hushwave::assets {
extern const unsigned char deepfilter_bundle[];
extern const std::size_t deepfilter_bundle_size;
}  // namespace hushwave::assets

namespace hushwave::deepfilter {

std::span<const std::byte> builtin_bundle_bytes() {
    return {reinterpret_cast<const std::byte*>(assets::deepfilter_bundle), assets::deepfilter_bundle_size};
}

ModelBundle load_builtin_bundle() {
    diagnostic("Loading model DeepFilterNet3_onnx.tar.gz");
    auto bundle = load_model_bundle(builtin_bundle_bytes());
    if (!bundle) raise_fatal("Could not load model config: " + bundle.error());
    // Moved out of the expected, so the unpacked bundle is not copied.
    return std::move(*bundle);
}

}  // namespace hushwave::deepfilter
