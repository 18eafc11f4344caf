/*
 * Checks offline noise removal from two sides: by running the hushwave-denoise program in a shell,
 * and by calling denoise, denoise_with and StreamDenoiser on sample vectors. The program's tests
 * write their inputs into a TempDir, run the command, then judge its exit status, its printed text
 * and the files it left, reading audio back with read_mono. Timing is judged by where an impulse's
 * peak lands or by the error against the input. Several tests count directory entries, so an
 * additional file put there by a test changes what they expect.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "audio_file.h"
#include "engine/create_denoiser.h"
#include "offline.h"
#include "support/process.h"
#include "support/signals.h"

namespace hushwave::offline {
namespace {

namespace fs = std::filesystem;

// The process id keeps parallel test processes apart, but two objects alive in one process would
// share the directory, and the first one destroyed would delete it under the other.
struct TempDir {
    fs::path path = fs::temp_directory_path() / ("hushwave-denoise-" + std::to_string(::getpid()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

// Takes one value per frame and repeats it on each channel, so a mix to mono can be compared with
// `x` directly. The ASSERT leaves this helper only, not the test that called it.
void write_wav(const fs::path& path, const std::vector<float>& x, int rate, int channels = 1) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> interleaved;
    for (float s : x)
        for (int c = 0; c < channels; ++c) interleaved.push_back(s);
    // The count is in frames, not single values: 9600 samples in stereo are 19200 floats but 9600
    // frames.
    sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(x.size()));
    sf_close(f);
}

// The shell splits `args` at spaces, so paths in it must not contain them. Standard error is
// joined to the output because the tests look for error messages there.
test::CommandResult run_tool(const std::string& args) {
    return test::run_command(std::string(HUSHWAVE_DENOISE_EXE) + " " + args + " 2>&1");
}

// Of several equal peaks the first wins. An empty vector gives 0, which is no valid index.
std::size_t peak_index(const std::vector<float>& x) {
    std::size_t best = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > std::fabs(x[best])) best = i;
    return best;
}

}  // namespace

// Through the bypass an impulse leaves at the index it came in, also when the file is at
// another rate and goes through the resampler both ways; length, rate and channels are kept.
TEST(HushwaveDenoise, BypassKeepsAnImpulseInPlace) {
    TempDir dir;
    for (const int rate : {48000, 44100, 16000}) {
        SCOPED_TRACE(rate);
        // One second at each rate, so index 12345 exists even at 16000. At 44100 it falls at
        // 13436.7 in 48 kHz samples, between two of them, so the way back has to restore a
        // position the resampled signal has no sample for.
        const auto in = test::impulse(static_cast<std::size_t>(rate), 12345, 0.5f);
        write_wav(dir.path / "in.wav", in, rate, 2);
        const test::CommandResult r = run_tool("--bypass " + (dir.path / "in.wav").string() + " " + (dir.path / "out.wav").string());
        ASSERT_EQ(r.status, 0) << r.output;
        const auto out = read_mono((dir.path / "out.wav").string());
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->rate, rate);
        EXPECT_EQ(out->samples.size(), in.size());
        EXPECT_EQ(peak_index(out->samples), 12345u);
        // Resampling may change the height a little, so only the index has to be exact.
        EXPECT_NEAR(out->samples[12345], 0.5f, 0.05f);
    }
}

// The engine's delay is removed: at strength 0 the output is exactly the input, and a signal
// quiet enough for the engine to pass it through comes out aligned with the input.
TEST(HushwaveDenoise, EngineOutputIsTimeAligned) {
    const auto in = test::sine(48000, 1000.0, 0.5);
    DenoiseOptions dry;
    dry.strength = 0.0f;
    const auto out = denoise(in, dry);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, in);

    const auto quiet = test::sine(48000, 1000.0, 2e-6);  // below the engine's silence threshold
    const auto passed = denoise(quiet, DenoiseOptions{});
    ASSERT_TRUE(passed);
    ASSERT_EQ(passed->size(), quiet.size());
    double err = 0.0, ref = 0.0;
    // The first 0.1 s and the last 20 ms are left out, so that starting and ending effects do not
    // count.
    for (std::size_t i = 4800; i < quiet.size() - 960; ++i) {
        err += std::pow((*passed)[i] - quiet[i], 2.0);
        ref += std::pow(quiet[i], 2.0);
    }
    // The limit is -30 dB. At 1 kHz a period is 48 samples, so being off by a single sample
    // already gives about 0.017 and fails.
    EXPECT_LT(err / ref, 1e-3);
}

TEST(HushwaveDenoise, ErrorsExitNonZeroAndLeaveNoOutput) {
    TempDir dir;
    const auto in = dir.path / "in.wav";
    write_wav(in, test::noise(4800, 0.1, 1), 48000);
    // `output` is the file that must not exist after the run, `says` a part of the message that
    // tells this error from the others.
    struct Case { const char* name; std::string args; fs::path output; const char* says; };
    const Case cases[] = {
        {"missing input", (dir.path / "nope.wav").string() + " " + (dir.path / "a.wav").string(), dir.path / "a.wav", "cannot read"},
        {"unknown engine", "--engine speex " + in.string() + " " + (dir.path / "b.wav").string(), dir.path / "b.wav", "unknown engine"},
        {"bad strength", "--strength 2 " + in.string() + " " + (dir.path / "c.wav").string(), dir.path / "c.wav", "--strength"},
        {"unwritable output", in.string() + " " + (dir.path / "no-such-dir" / "d.wav").string(), dir.path / "no-such-dir" / "d.wav", "cannot write"},
        {"unknown format", in.string() + " " + (dir.path / "e.xyz").string(), dir.path / "e.xyz", "unsupported output format"},
        {"missing output", in.string(), dir.path / "f.wav", "expected INPUT and OUTPUT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::CommandResult r = run_tool(c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        // One line of error (after the usage line where the arguments were wrong).
        EXPECT_EQ(r.output.rfind("hushwave-denoise: "), r.output.find("hushwave-denoise: ")) << r.output;
        EXPECT_EQ(r.output.back(), '\n');
        EXPECT_FALSE(fs::exists(c.output));
    }
    // Nothing but the input is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// Block by block, whatever the block sizes, gives exactly what the whole buffer gives: every
// frame boundary, the delay removal and the zero padding at the end line up.
TEST(StreamDenoiser, AnyBlockSizesGiveTheWholeBuffersResult) {
    // Shows that the engine can be created at all; the loops below dereference their own engines
    // without asking.
    auto engine = create_denoiser(EngineKind::RNNoise);
    ASSERT_TRUE(engine);
    // 48000 samples are 100 of RNNoise's 480-sample frames; the other 123 leave a partial frame to
    // be padded at the end.
    const auto in = test::noise(48000 + 123, 0.1, 5);
    struct Case { const char* name; DenoiseOptions options; std::size_t delay; };
    DenoiseOptions half;
    half.strength = 0.5f;
    DenoiseOptions bypass;
    bypass.bypass = true;
    // A delay of 480 is one whole frame, while 1000 is two frames and 40 samples, so its removal
    // ends inside a frame.
    for (const Case& c : {Case{"engine", {}, 480}, Case{"half strength, odd delay", half, 1000}, Case{"bypass", bypass, 480}}) {
        auto whole_engine = create_denoiser(EngineKind::RNNoise);
        const std::vector<float> whole = denoise_with(**whole_engine, c.delay, in, c.options);
        ASSERT_EQ(whole.size(), in.size());
        // Blocks of 479 and 481 shift by one sample against the frames at each push, 1 fills a
        // frame sample by sample, and 4800 brings ten frames at once.
        for (std::size_t block : {1u, 479u, 481u, 4800u}) {
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
            // The engine carries state from frame to frame, so a used one would give other samples
            // than the whole-buffer run.
            auto fresh = create_denoiser(EngineKind::RNNoise);
            StreamDenoiser stream(**fresh, c.delay, c.options);
            std::vector<float> out;
            for (std::size_t at = 0; at < in.size(); at += block)
                stream.push(std::span<const float>(in).subspan(at, std::min(block, in.size() - at)), out);
            // Has to come after the last push: the samples still held back by the delay and the
            // partial frame come out here, and without them `out` would be too short.
            stream.finish(out);
            EXPECT_EQ(out, whole);
        }
    }
}

// The output directory must exist beforehand. Only the last extension counts: b.aiff.wav keeps its
// name, while c.au becomes c.wav.
TEST(HushwaveDenoise, OutputDirCleansSeveralFilesUnderTheirNames) {
    TempDir dir;
    fs::create_directories(dir.path / "in");
    fs::create_directories(dir.path / "out");
    const auto a = test::impulse(4800, 100, 0.5f), b = test::impulse(9600, 200, 0.5f);
    write_wav(dir.path / "in" / "a.wav", a, 48000);
    write_wav(dir.path / "in" / "b.aiff.wav", b, 16000, 2);
    fs::copy_file(dir.path / "in" / "a.wav", dir.path / "in" / "c.au");  // WAV data, unwritable extension
    const test::CommandResult r = run_tool("--bypass -o " + (dir.path / "out").string() + " " + (dir.path / "in" / "a.wav").string() +
                                           " " + (dir.path / "in" / "b.aiff.wav").string() + " " + (dir.path / "in" / "c.au").string());
    ASSERT_EQ(r.status, 0) << r.output;
    for (const auto& [name, x, rate] : {std::tuple{"a.wav", a, 48000}, std::tuple{"b.aiff.wav", b, 16000}, std::tuple{"c.wav", a, 48000}}) {
        SCOPED_TRACE(name);
        const auto out = read_mono((dir.path / "out" / name).string());
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->rate, rate);
        EXPECT_EQ(out->samples.size(), x.size());
        EXPECT_EQ(peak_index(out->samples), peak_index(x));
    }
}

TEST(HushwaveDenoise, RefusesOutputsThatWouldOverwriteInputsOrEachOther) {
    TempDir dir;
    fs::create_directories(dir.path / "x");
    write_wav(dir.path / "a.wav", test::noise(4800, 0.1, 1), 48000);
    write_wav(dir.path / "x" / "a.wav", test::noise(4800, 0.1, 2), 48000);
    const auto before = fs::file_size(dir.path / "a.wav");
    struct Case { const char* name; std::string args; const char* says; };
    // In the second case x/a.wav is both an input and the place where both results would go; the
    // message asked for is the one about the two results.
    for (const Case& c : {Case{"into the input's own directory", "-o " + dir.path.string() + " " + (dir.path / "a.wav").string(), "overwrite the input"},
                          Case{"two inputs of one name", "-o " + (dir.path / "x").string() + " " + (dir.path / "a.wav").string() + " " + (dir.path / "x" / "a.wav").string(), "both be written to"},
                          Case{"no such directory", "-o " + (dir.path / "nope").string() + " " + (dir.path / "a.wav").string(), "not a directory"}}) {
        SCOPED_TRACE(c.name);
        const test::CommandResult r = run_tool(c.args);
        // Status 2 is the one the help text gives for wrong usage.
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    EXPECT_EQ(fs::file_size(dir.path / "a.wav"), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "x"), fs::directory_iterator()), 1);
}

// The defaults are spelled out here, so changing the default engine or strength means changing
// these texts too.
TEST(HushwaveDenoise, HelpListsEnginesDefaultsFormatsAndExitCodes) {
    const test::CommandResult r = run_tool("--help");
    EXPECT_EQ(r.status, 0);
    for (const char* says : {"rnnoise", "deepfilternet", "default rnnoise", "default 1", ".wav", ".flac", ".ogg", "-o DIR", "Exit status: 0", "2 wrong usage"})
        EXPECT_NE(r.output.find(says), std::string::npos) << says;
}

// A disk that fills up while the encoder flushes its last pages at close (here a file-size limit
// of 4 KiB, 8 blocks of 512 bytes in /bin/sh; for OGG every write before the close succeeds):
// the tool fails and leaves no file, partial or whole.
TEST(HushwaveDenoise, FailedFinalFlushFailsAndLeavesNoOutput) {
    TempDir dir;
    const auto in = dir.path / "in.wav";
    write_wav(in, test::noise(20000, 0.1, 2), 48000);
    for (const char* name : {"out.ogg", "out.flac"}) {
        SCOPED_TRACE(name);
        const auto out = dir.path / name;
        // Crossing the limit would normally kill the program with SIGXFSZ. The ignored signal is
        // inherited, so the write fails with an error instead and the program can report it. The
        // limit holds for this shell and its children, not for the test process.
        const test::CommandResult r = test::run_command("trap '' XFSZ; ulimit -f 8; " + std::string(HUSHWAVE_DENOISE_EXE) +
                                                        " --bypass " + in.string() + " " + out.string() + " 2>&1");
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("cannot write"), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(out));
        // The one entry is in.wav; a temporary file left beside the output would be counted too.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
    }
}

}  // namespace hushwave::offline
