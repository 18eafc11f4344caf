#pragma once
// The model bundle: a gzip'd tar of three ONNX networks and config.ini, read in memory.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "deepfilter/ini_document.h"

namespace hushwave::deepfilter {

// What the archive carried. A member that was absent leaves its field empty.
struct ModelBundle {
    IniDocument config;            // config.ini; empty without one
    std::vector<std::byte> enc;     // enc.onnx, the encoder
    std::vector<std::byte> erb_dec; // erb_dec.onnx, the ERB decoder
    std::vector<std::byte> df_dec;  // df_dec.onnx, the DF decoder
};

// Most bytes the members of a bundle may unpack to, in all (the shipped bundle: about 8.6 MB).
inline constexpr std::size_t MAX_UNPACKED_BYTES = std::size_t{256} << 20;

// Decompresses and walks the archive once, front to back, in memory. Members are routed by the
// last component of their path ("/" and "\" both separate). Returns the bundle or the reader's
// error; an archive whose members hold more than `max_unpacked` bytes in all is an error as well.
// Throws FatalFault for a member path that cannot be decoded or an unreadable version.txt.
std::expected<ModelBundle, std::string> load_model_bundle(std::span<const std::byte> archive,
                                                          std::size_t max_unpacked = MAX_UNPACKED_BYTES);

// The bundle compiled into the program. Throws FatalFault("Could not load model config ...")
// if it cannot be read, which is a defect of the build.
ModelBundle load_builtin_bundle();

// The raw bytes of the built-in bundle.
std::span<const std::byte> builtin_bundle_bytes();

}  // namespace hushwave::deepfilter
