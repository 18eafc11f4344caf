/*
 * Removes noise from 48 kHz sample streams in fixed frames and wraps that in a whole-buffer call
 * and a file-to-file call. Samples collect in a delay line, each full frame goes through the
 * denoiser, and counters of samples taken and given trim the start and end so output lines up with
 * input. The file path adds resampling on both sides for other rates. Each stream takes its pushes
 * first and then one finish, which releases what the delay still holds.
 */
#include "offline.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>

#include "audio_file.h"
#include "engine/create_denoiser.h"
#include "engine/sample_guard.h"

namespace hushwave::offline {

// Keeps a reference to the denoiser, so the caller must keep it alive as long as the stream.
// Bypass sets the delay to 0 because raw samples come back without lag; nothing is then skipped.
StreamDenoiser::StreamDenoiser(Denoiser& denoiser, std::size_t delay, const DenoiseOptions& options)
    : denoiser_(denoiser), options_(options), delay_(options.bypass ? 0 : delay), dry_(delay_ + FRAME_SIZE, 0.0f),
      to_skip_(delay_) {
    options_.strength = std::clamp(options.strength, 0.0f, 1.0f);
}

void StreamDenoiser::run_frame(std::vector<float>& out) {
    const std::span<const float, FRAME_SIZE> raw(dry_.data() + delay_, FRAME_SIZE);
    // In bypass the denoiser isn't called at all, and the output is read straight from `dry_`.
    const float* result = processed_.data();
    if (options_.bypass) {
        result = raw.data();
    } else {
        denoiser_.process(raw, processed_);
        if (options_.strength < 0.999f) {
            // The raw signal delayed by the processor's delay, so the blend has no comb filtering.
            const float s = options_.strength;
            // `dry_[i]` is the raw sample from `delay_` positions before `raw[i]`, the one
            // `processed_[i]` was made from. Strength 0.25 gives a quarter processed and three
            // quarters raw.
            for (std::size_t i = 0; i < FRAME_SIZE; ++i) processed_[i] = processed_[i] * s + dry_[i] * (1.0f - s);
        }
    }
    // The delay may span several frames. With 480-sample frames and a delay of 600, the first
    // frame is dropped whole, the second loses 120 samples and gives 360.
    const std::size_t skip = std::min(to_skip_, FRAME_SIZE);
    to_skip_ -= skip;
    // The cap matters in finish(), where the frame holds padding beyond the real input.
    const std::size_t n = std::min(FRAME_SIZE - skip, taken_ - given_);
    out.insert(out.end(), result + skip, result + skip + n);
    given_ += n;
    // Keep the last `delay_` raw samples in front of the next frame.
    std::copy(dry_.begin() + FRAME_SIZE, dry_.end(), dry_.begin());
    filled_ = 0;
}

void StreamDenoiser::push(std::span<const float> in, std::vector<float>& out) {
    // Counted before any frame runs, since run_frame() caps its output by `taken_` and discards
    // the excess for good.
    taken_ += in.size();
    while (!in.empty()) {
        // Block sizes need not match frames: after a push of 700 samples, 480 are processed and
        // 220 wait; a push of 300 then adds 260 to complete the frame and leaves 40.
        const std::size_t n = std::min(in.size(), FRAME_SIZE - filled_);
        // Cleaned as the live program cleans a device's samples: the raw signal is blended in and
        // passed through as it is, so NaN, infinities and absurd levels must not reach it either.
        std::transform(in.begin(), in.begin() + static_cast<long>(n), dry_.begin() + static_cast<long>(delay_ + filled_),
                       clean_sample);
        filled_ += n;
        in = in.subspan(n);
        if (filled_ == FRAME_SIZE) run_frame(out);
    }
}

void StreamDenoiser::finish(std::vector<float>& out) {
    // Zeros after the input flush the processor's delay; the last frame is zero-padded.
    while (given_ < taken_) {
        std::fill(dry_.begin() + static_cast<long>(delay_ + filled_), dry_.end(), 0.0f);
        run_frame(out);
    }
}

std::vector<float> denoise_with(Denoiser& denoiser, std::size_t delay, std::span<const float> input,
                                const DenoiseOptions& options, const std::function<void(double)>& progress) {
    StreamDenoiser stream(denoiser, delay, options);
    std::vector<float> out;
    out.reserve(input.size());
    constexpr std::size_t BLOCK = 100 * FRAME_SIZE;
    // Empty input skips this loop, and with it the division by the input's size.
    for (std::size_t at = 0; at < input.size(); at += BLOCK) {
        stream.push(input.subspan(at, std::min(BLOCK, input.size() - at)), out);
        if (progress) progress(static_cast<double>(std::min(at + BLOCK, input.size())) / static_cast<double>(input.size()));
    }
    stream.finish(out);
    if (progress) progress(1.0);
    return out;
}

std::expected<std::vector<float>, std::string> denoise(std::span<const float> input, const DenoiseOptions& options,
                                                       const std::function<void(double)>& progress) {
    auto engine = create_denoiser(options.engine);
    if (!engine) return std::unexpected(engine.error());
    return denoise_with(**engine, (*engine)->delay_samples(), input, options, progress);
}

std::expected<void, std::string> denoise_file(const std::string& input, const std::string& output, Denoiser& denoiser,
                                              std::size_t delay, const DenoiseOptions& options, bool show_progress) {
    auto reader = SoundReader::open(input);
    if (!reader) return std::unexpected(reader.error());
    // Checked before any sample is read: a file that claims 1 Hz would be upsampled 48000-fold.
    if (reader->rate() < MIN_FILE_RATE || reader->rate() > MAX_FILE_RATE)
        return std::unexpected("cannot read " + input + ": its sample rate of " + std::to_string(reader->rate()) +
                               " Hz is outside " + std::to_string(MIN_FILE_RATE) + " to " +
                               std::to_string(MAX_FILE_RATE) + " Hz");
    auto writer = SoundWriter::open(output, reader->rate(), reader->format());
    if (!writer) return std::unexpected(writer.error());
    // A 48 kHz file goes to the engine as it is; other rates are converted there and back.
    const bool convert = reader->rate() != SAMPLE_RATE;
    // Built only when rates differ; at 48 kHz both stay empty and must not be dereferenced.
    std::optional<StreamResampler> up, down;
    if (convert) {
        auto u = StreamResampler::create(reader->rate(), SAMPLE_RATE);
        if (!u) return std::unexpected(u.error());
        auto d = StreamResampler::create(SAMPLE_RATE, reader->rate());
        if (!d) return std::unexpected(d.error());
        up.emplace(std::move(*u));
        down.emplace(std::move(*d));
    }

    // Starts at -1 so that 0% is drawn too.
    int last_percent = -1;
    auto progress = [&](std::size_t done) {
        if (!show_progress || reader->frames() == 0) return;
        const int percent = static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(reader->frames()));
        if (percent == last_percent) return;
        last_percent = percent;
        // At 37%, 14 marks and 26 spaces.
        const int filled = percent * 40 / 100;
        std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################", 40 - filled, "", percent);
    };

    constexpr std::size_t BLOCK_FRAMES = 48000;
    std::vector<float> block(BLOCK_FRAMES), at48k, cleaned, back;
    // Room for the largest upsampling: at 8000 Hz a block grows sixfold, to about 288000 samples.
    at48k.reserve(BLOCK_FRAMES * 8);
    cleaned.reserve(BLOCK_FRAMES * 8 + FRAME_SIZE);
    back.reserve(BLOCK_FRAMES + 1024);
    StreamDenoiser stream(denoiser, delay, options);
    std::size_t read = 0, written = 0;
    // Writes what is ready at the file's rate, never more than the input's length.
    auto emit = [&](std::vector<float>& samples) -> std::expected<void, std::string> {
        std::vector<float>* at_rate = &samples;
        if (convert) {
            back.clear();
            if (auto done = down->process(samples, back); !done) return done;
            at_rate = &back;
        }
        const std::size_t n = std::min(at_rate->size(), read - written);
        if (auto done = writer->write(std::span<const float>(at_rate->data(), n)); !done) return done;
        written += n;
        // push() appends, so leftovers here would be written twice.
        samples.clear();
        return {};
    };

    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const std::size_t n = reader->read(block);
        if (n == 0) break;
        // Must precede emit(), which limits its output to `read - written`.
        read += n;
        // Before the resampler too, whose filter would spread a NaN over its whole length.
        std::transform(block.begin(), block.begin() + static_cast<long>(n), block.begin(), clean_sample);
        std::span<const float> x(block.data(), n);
        if (convert) {
            at48k.clear();
            if (auto done = up->process(x, at48k); !done) return std::unexpected(done.error());
            x = at48k;
        }
        stream.push(x, cleaned);
        if (auto done = emit(cleaned); !done) return std::unexpected(done.error());
        progress(read);
    }
    // Flushed in signal order: the upsampler's tail has to pass through the denoiser before that
    // is flushed, and the downsampler comes last.
    if (convert) {
        at48k.clear();
        if (auto done = up->finish(at48k); !done) return std::unexpected(done.error());
        stream.push(at48k, cleaned);
    }
    stream.finish(cleaned);
    if (convert) {
        back.clear();
        if (auto done = down->process(cleaned, back); !done) return std::unexpected(done.error());
        if (auto done = down->finish(back); !done) return std::unexpected(done.error());
        // emit() can't serve here, because the downsampler's own tail must join the same buffer
        // before the length cap.
        cleaned.swap(back);
        const std::size_t n = std::min(cleaned.size(), read - written);
        if (auto done = writer->write(std::span<const float>(cleaned.data(), n)); !done) return std::unexpected(done.error());
        written += n;
    } else if (auto done = emit(cleaned); !done) {
        return std::unexpected(done.error());
    }
    // The same length as the input, sample for sample.
    if (written < read) {
        const std::vector<float> zeros(read - written, 0.0f);
        if (auto done = writer->write(zeros); !done) return std::unexpected(done.error());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Every error return above leaves before this commit.
    if (auto done = writer->commit(); !done) return std::unexpected(done.error());
    if (show_progress) {
        std::fputc('\n', stderr);
        const double audio_seconds = static_cast<double>(read) / reader->rate();
        // A file without samples would otherwise divide by zero.
        if (audio_seconds > 0.0)
            std::fprintf(stderr, "%.1f s of audio in %.2f s (real-time factor %.4f)\n", audio_seconds, seconds,
                         seconds / audio_seconds);
    }
    return {};
}

}  // namespace hushwave::offline
