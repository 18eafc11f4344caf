/*
 * Turns a golden file into a map from tensor name to shape and float values, then cuts single time
 * frames out of those tensors for a network that is stepped frame by frame. `read_golden` walks
 * the whole file with one moving offset and throws `std::runtime_error`, with the path in front,
 * on input it refuses.
 */
#pragma once
// Reads the golden tensor files written by train/deepfilter/golden.py ("HWGT", version 1).
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace hushwave::test {

struct GoldenTensor {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

inline std::map<std::string, GoldenTensor> read_golden(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t pos = 0;
    // Copies four bytes in the machine's own byte order; memcpy because names of arbitrary length
    // leave later fields unaligned.
    auto u32 = [&] {
        if (pos + 4 > data.size()) throw std::runtime_error(path + ": truncated");
        std::uint32_t v;
        std::memcpy(&v, data.data() + pos, 4);
        pos += 4;
        return v;
    };
    // 12 bytes are the magic, the version and the tensor count. A path that cannot be opened
    // yields no data and ends here too.
    if (data.size() < 12 || std::memcmp(data.data(), "HWGT", 4) != 0) throw std::runtime_error(path + ": not a golden file");
    pos = 4;
    if (u32() != 1) throw std::runtime_error(path + ": unknown version");
    const std::uint32_t count = u32();
    std::map<std::string, GoldenTensor> out;
    for (std::uint32_t t = 0; t < count; ++t) {
        const std::uint32_t len = u32();
        if (pos + len > data.size()) throw std::runtime_error(path + ": truncated");
        std::string name(data.data() + pos, len);
        pos += len;
        GoldenTensor g;
        const std::uint32_t rank = u32();
        // Starts at 1 so that a tensor of rank 0 holds one value.
        std::size_t n = 1;
        for (std::uint32_t k = 0; k < rank; ++k) {
            g.shape.push_back(u32());
            n *= static_cast<std::size_t>(g.shape.back());
        }
        if (pos + 4 * n > data.size()) throw std::runtime_error(path + ": truncated");
        g.values.resize(n);
        std::memcpy(g.values.data(), data.data() + pos, 4 * n);
        pos += 4 * n;
        out.emplace(std::move(name), std::move(g));
    }
    return out;
}

// Frame t of a tensor along `axis`, row-major.
inline std::vector<float> frame_of(const GoldenTensor& g, std::size_t axis, std::int64_t t) {
    // For shape [1, 2, 5, 4] and axis 2, outer is 2 and inner 4: frame 3 joins the four floats at
    // offset 12 and the four at 32.
    std::size_t outer = 1, inner = 1;
    for (std::size_t k = 0; k < axis; ++k) outer *= static_cast<std::size_t>(g.shape[k]);
    for (std::size_t k = axis + 1; k < g.shape.size(); ++k) inner *= static_cast<std::size_t>(g.shape[k]);
    const auto frames = static_cast<std::size_t>(g.shape[axis]);
    std::vector<float> out(outer * inner);
    for (std::size_t o = 0; o < outer; ++o)
        std::memcpy(out.data() + o * inner, g.values.data() + (o * frames + static_cast<std::size_t>(t)) * inner, inner * sizeof(float));
    return out;
}

}  // namespace hushwave::test
