#pragma once
// Reading, resampling and writing sound files for the command-line tools.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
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

// What a writer's temporary file adds to the output's name, before the writer's process id.
inline constexpr const char* PARTIAL_INFIX = ".partial-";

// The temporary file beside `path` that this process writes it into: path.partial-PID.
std::string partial_path(const std::string& path);

// Removes the temporary files of earlier runs for `path` that no running writer holds: named
// path.partial-DIGITS and not locked (a writer keeps an exclusive lock on its temporary file, which
// the system releases when the writer dies, even by SIGKILL). Returns the paths removed.
std::vector<std::string> remove_stale_partials(const std::string& path);

// Reads a sound file block by block, down-mixed to mono (the mean of the channels).
class SoundReader {
public:
    static std::expected<SoundReader, std::string> open(const std::string& path);
    SoundReader(SoundReader&&) noexcept;
    SoundReader& operator=(SoundReader&&) noexcept;
    ~SoundReader();

    int rate() const { return rate_; }
    int format() const { return format_; }  // the file's libsndfile format code
    std::size_t frames() const { return frames_; }
    // Fills `out` from the start with the next frames; returns how many (0 at the end).
    std::size_t read(std::span<float> out);

private:
    struct File;
    SoundReader() = default;
    std::unique_ptr<File> file_;
    std::vector<float> interleaved_;
    int rate_ = 0, format_ = 0, channels_ = 0;
    std::size_t frames_ = 0;
};

// Writes a mono sound file block by block into a temporary file beside `path` (partial_path),
// locked while it is written; commit() closes it and renames it into place. Destroyed without
// commit(), it removes the temporary file, so a failure never leaves a partial output behind.
// Integer formats (16/24/32-bit PCM) get their samples clipped to ±1.
class SoundWriter {
public:
    // The format the extension names (.wav, .flac, .ogg), keeping the source's sample format
    // where the container allows it.
    static std::expected<SoundWriter, std::string> open(const std::string& path, int rate, int source_format);
    SoundWriter(SoundWriter&&) noexcept;
    SoundWriter& operator=(SoundWriter&&) noexcept;
    ~SoundWriter();

    std::expected<void, std::string> write(std::span<const float> samples);
    std::expected<void, std::string> commit();

private:
    struct File;
    SoundWriter() = default;
    std::unique_ptr<File> file_;
};

// Streaming rate conversion (libsoxr, the same quality as resample()): output is time-aligned
// with the input, the converter's own delay removed.
class StreamResampler {
public:
    static std::expected<StreamResampler, std::string> create(int from_rate, int to_rate);
    StreamResampler(StreamResampler&&) noexcept;
    StreamResampler& operator=(StreamResampler&&) noexcept;
    ~StreamResampler();

    // Converts `in` and appends what is ready to `out`; finish() appends the rest.
    std::expected<void, std::string> process(std::span<const float> in, std::vector<float>& out);
    std::expected<void, std::string> finish(std::vector<float>& out);

private:
    struct State;
    StreamResampler() = default;
    std::expected<void, std::string> run(const float* in, std::size_t n, std::vector<float>& out);
    std::unique_ptr<State> state_;
};

}  // namespace hushwave::offline
