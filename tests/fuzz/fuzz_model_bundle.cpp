// libFuzzer target: the model bundle reader on arbitrary bytes. A fatal fault of the bundle is an
// expected outcome (the adapter turns it into "DeepFilterNet model failed to load"); anything
// else that stops the program is a finding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "deepfilter/fatal.h"
#include "deepfilter/model_bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        // A smaller bound than the program's keeps every run fast; the bound itself is what is tested.
        auto bundle = hushwave::deepfilter::load_model_bundle({reinterpret_cast<const std::byte*>(data), size}, 16 << 20);
        (void)bundle;
    } catch (const hushwave::deepfilter::FatalFault&) {
    }
    return 0;
}
