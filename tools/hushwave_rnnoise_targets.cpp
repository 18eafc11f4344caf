// hushwave-rnnoise-targets: features and training targets of the RNNoise network from noisy/clean pairs.
#include <cstdint>
#include <expected>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_file.h"
#include "engine/frame.h"
#include "training_targets.h"

namespace {

using hushwave::training::FrameTargets;

constexpr const char* USAGE =
    "usage: hushwave-rnnoise-targets [--band-hz HZ] NOISY CLEAN OUTPUT\n"
    "       hushwave-rnnoise-targets --batch\n"
    "       hushwave-rnnoise-targets --ideal-output NOISY CLEAN OUTPUT\n"
    "\n"
    "OUTPUT: 8-byte magic HWRNNT01, u32 frame count, u32 record size (264), then one record per\n"
    "10 ms frame: f32 features[42], f32 gains[22], f32 vad, u32 flags (1 = silent frame).\n"
    "--batch reads pairs from standard input until it ends, each u32 sample count, f32 band_hz,\n"
    "f32 noisy[count], f32 clean[count] (48 kHz, full scale 1), and answers each on standard\n"
    "output with u32 frame count and the records. All values little-endian.\n"
    "--ideal-output writes, at 48 kHz and aligned with NOISY, the engine's output when the ideal\n"
    "gains take the network's place: the best this engine's processing can reach.\n";

// Returns 1 for every kind of failure, wrong usage included; this tool has no separate status for
// that.
int fail(const std::string& message) {
    std::fprintf(stderr, "hushwave-rnnoise-targets: %s\n", message.c_str());
    return 1;
}

// False on a short read, whether the input ended or an error occurred. A request for zero bytes
// succeeds, so a batch pair with count 0 passes.
bool read_exact(void* dst, std::size_t bytes) { return std::fread(dst, 1, bytes, stdin) == bytes; }

// Serves requests until standard input ends, one answer for each pair and in the same order.
// Standard output carries nothing but binary answers, so messages must go to standard error.
int run_batch() {
    std::vector<float> noisy, clean;
    for (;;) {
        std::uint32_t count = 0;
        // Read as single bytes so that got tells how far it came: 0 at the end of input is a
        // normal finish between two requests, while 1 to 3 bytes mean the request was cut off.
        const std::size_t got = std::fread(&count, 1, sizeof count, stdin);
        if (got == 0 && std::feof(stdin)) return 0;
        float band_hz = 0.0f;
        if (got != sizeof count || !read_exact(&band_hz, sizeof band_hz)) return fail("batch: truncated request header");
        // The vectors live outside the loop, so their memory is reused from one pair to the next.
        // Both take the same count, which keeps the pair equal in length.
        noisy.resize(count);
        clean.resize(count);
        if (!read_exact(noisy.data(), count * sizeof(float)) || !read_exact(clean.data(), count * sizeof(float)))
            return fail("batch: truncated samples");
        const std::vector<FrameTargets> frames = hushwave::training::analyse_pair(noisy, clean, band_hz);
        const auto n = static_cast<std::uint32_t>(frames.size());
        std::fwrite(&n, sizeof n, 1, stdout);
        // Records are written as they lie in memory, here and in run_files, so the layout of
        // FrameTargets is the format itself; changing a field changes what readers must expect.
        std::fwrite(frames.data(), sizeof(FrameTargets), frames.size(), stdout);
        // A pipe is buffered in full blocks. Without this flush a caller that waits for the answer
        // before sending its next pair would wait forever.
        if (std::fflush(stdout) != 0) return fail("batch: cannot write the answer");
    }
}

// A noisy/clean pair at 48 kHz, of equal length, and the noisy file's sample format.
struct Pair {
    std::vector<float> noisy, clean;
    int source_format = 0;
};

// Loads both files as mono and brings each to 48 kHz from its own rate. The first failure is
// returned and no half-filled pair gets out.
std::expected<Pair, std::string> read_pair(const std::string& noisy_path, const std::string& clean_path) {
    Pair pair;
    // Each entry joins a path to the vector it fills, so both files go through the same steps.
    for (const auto& [path, dst] : {std::pair{&noisy_path, &pair.noisy}, std::pair{&clean_path, &pair.clean}}) {
        auto audio = hushwave::offline::read_mono(*path);
        if (!audio) return std::unexpected(audio.error());
        auto resampled = hushwave::offline::resample(audio->samples, audio->rate, hushwave::SAMPLE_RATE);
        if (!resampled) return std::unexpected(resampled.error());
        *dst = std::move(*resampled);
        // The address of the target tells which file this round is about; only the noisy one sets
        // the format, which the ideal output is written in.
        if (dst == &pair.noisy) pair.source_format = audio->source_format;
    }
    // Compared after resampling, so files of different rates can still form a pair. Frames are
    // matched by position, so unequal lengths are refused and not cut to fit.
    if (pair.noisy.size() != pair.clean.size())
        return std::unexpected("NOISY has " + std::to_string(pair.noisy.size()) + " samples at 48 kHz, CLEAN " +
                               std::to_string(pair.clean.size()));
    return pair;
}

int run_ideal_output(const std::string& noisy_path, const std::string& clean_path, const std::string& out_path) {
    auto pair = read_pair(noisy_path, clean_path);
    if (!pair) return fail(pair.error());
    const std::vector<float> out = hushwave::training::ideal_gain_output(pair->noisy, pair->clean);
    auto written = hushwave::offline::write_mono_atomically(out_path, out, hushwave::SAMPLE_RATE, pair->source_format);
    return written ? 0 : fail(written.error());
}

// Writes the header and all records to a file beside OUTPUT and renames it at the end. A reader of
// OUTPUT therefore finds the old content or the complete new one, not a half-written file.
int run_files(const std::string& noisy_path, const std::string& clean_path, const std::string& out_path, float band_hz) {
    auto pair = read_pair(noisy_path, clean_path);
    if (!pair) return fail(pair.error());
    const std::vector<FrameTargets> frames = hushwave::training::analyse_pair(pair->noisy, pair->clean, band_hz);

    // In the same directory as OUTPUT, because rename cannot move a file to another file system.
    const std::string tmp = out_path + ".partial";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return fail("cannot write " + out_path);
    // The record size is stored so that a reader can check it against its own layout before
    // reading records.
    const std::uint32_t header[2] = {static_cast<std::uint32_t>(frames.size()), sizeof(FrameTargets)};
    // The && chain stops at the first failed write. With no frames the last fwrite returns 0,
    // which equals the size, so a file with just the header is valid.
    bool ok = std::fwrite(hushwave::training::FILE_MAGIC.data(), 1, 8, f) == 8 &&
              std::fwrite(header, sizeof header, 1, f) == 1 &&
              std::fwrite(frames.data(), sizeof(FrameTargets), frames.size(), f) == frames.size();
    // fclose stands first so that it runs even after a failed write. It also flushes the buffer,
    // so a full disk may show up only here.
    ok = (std::fclose(f) == 0) && ok;
    // A failed write skips the rename, which leaves an existing OUTPUT untouched; in either case
    // the partial file is removed.
    if (!ok || std::rename(tmp.c_str(), out_path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return fail("cannot write " + out_path);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    // Half the sample rate is the highest frequency the signal can hold: 48000 / 2 = 24000 Hz, so
    // by default no part of the band is left out.
    float band_hz = static_cast<float>(hushwave::SAMPLE_RATE) / 2.0f;
    bool batch = false;
    bool ideal = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--batch") {
            batch = true;
        } else if (a == "--ideal-output") {
            ideal = true;
        } else if (a == "--band-hz") {
            char* end = nullptr;
            const char* v = i + 1 < argc ? argv[++i] : nullptr;
            band_hz = v ? std::strtof(v, &end) : 0.0f;
            // Refuses a missing value, text that is not entirely a number, zero, negative values
            // and NaN, for which the comparison is false.
            if (!v || end == v || *end != '\0' || !(band_hz > 0.0f)) return fail("--band-hz needs a frequency in Hz");
        } else if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fputs(USAGE, stderr);
            return fail("unknown option '" + a + "'");
        } else {
            positional.push_back(a);
        }
    }
    // Checked before the other modes, so --batch wins over --ideal-output. The bandwidth comes
    // with each request here, not from the command line.
    if (batch) {
        if (!positional.empty()) return fail("--batch takes no file arguments");
        return run_batch();
    }
    if (positional.size() != 3) {
        std::fputs(USAGE, stderr);
        return fail("expected NOISY, CLEAN and OUTPUT");
    }
    // The ideal output takes no bandwidth; band_hz matters only to the target file below.
    if (ideal) return run_ideal_output(positional[0], positional[1], positional[2]);
    return run_files(positional[0], positional[1], positional[2], band_hz);
}
