#pragma once
// Reading, resampling and writing sound files for the command-line tools.
#include <expected>
#include <string>
#include <vector>

namespace hushwave::offline {

struct MonoAudio {
    std::vector<float> samples;  // down-mixed: the mean of the channels
    int rate = 0;                // Hz
    int source_format = 0;       // the file's libsndfile format code
};

// Reads any file libsndfile reads (WAV, FLAC, OGG, ...) and down-mixes it to mono.
std::expected<MonoAudio, std::string> read_mono(const std::string& path);

// High-quality rate conversion (libsoxr); returns the input unchanged when the rates agree.
std::expected<std::vector<float>, std::string> resample(const std::vector<float>& in, int from_rate, int to_rate);

// Writes mono samples in the format the file name's extension names (.wav, .flac, .ogg),
// keeping the source's sample format where the container allows it. Writes to a temporary
// file beside `path` and renames it, so a failure never leaves a partial file behind.
std::expected<void, std::string> write_mono_atomically(const std::string& path, const std::vector<float>& samples,
                                                      int rate, int source_format);

}  // namespace hushwave::offline
