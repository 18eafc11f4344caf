#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "audio/pulse_tools.h"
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

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
    // Rates no recording has: 1 Hz would be upsampled 48000-fold, 10 Hz 4800-fold.
    for (const int rate : {1, 10, 7999, 384001}) write_wav(dir.path / ("rate" + std::to_string(rate) + ".wav"), test::noise(2000, 0.1, 1), rate);
    const auto rate_case = [&](int rate) { return (dir.path / ("rate" + std::to_string(rate) + ".wav")).string() + " " + (dir.path / "r.wav").string(); };
    struct Case { const char* name; std::string args; fs::path output; const char* says; };
    const Case cases[] = {
        {"1 Hz", rate_case(1), dir.path / "r.wav", "sample rate of 1 Hz is outside 8000 to 384000 Hz"},
        {"10 Hz", rate_case(10), dir.path / "r.wav", "sample rate of 10 Hz"},
        {"7999 Hz", rate_case(7999), dir.path / "r.wav", "sample rate of 7999 Hz"},
        {"384001 Hz", rate_case(384001), dir.path / "r.wav", "sample rate of 384001 Hz"},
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
    // Nothing but the inputs is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 5);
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
    ASSERT_EQ(run_tool("--bypass " + (dir.path / "a.wav").string() + " " + (dir.path / "a.flac").string()).status, 0);
    fs::create_symlink("a.wav", dir.path / "link.wav");
    fs::create_hard_link(dir.path / "a.wav", dir.path / "hard.wav");
    const std::string a = (dir.path / "a.wav").string(), flac = (dir.path / "a.flac").string();
    const std::string before = bytes_of(dir.path / "a.wav"), flac_before = bytes_of(dir.path / "a.flac");
    // The same file under another name: relative to the working directory, with a dot, a
    // symbolic link, a hard link.
    const std::string relative = fs::relative(dir.path / "a.wav", fs::current_path()).string();
    struct Case { const char* name; std::string args; const char* says; };
    for (const Case& c : {Case{"into the input's own directory", "-o " + dir.path.string() + " " + a, "overwrite the input"},
                          Case{"two inputs of one name", "-o " + (dir.path / "x").string() + " " + a + " " + (dir.path / "x" / "a.wav").string(), "both be written to"},
                          Case{"no such directory", "-o " + (dir.path / "nope").string() + " " + a, "not a directory"},
                          Case{"the input itself", a + " " + a, "is the input"},
                          Case{"the input by a relative name", relative + " " + (dir.path / "." / "a.wav").string(), "is the input"},
                          Case{"the input through a symbolic link", (dir.path / "link.wav").string() + " " + a, "is the input"},
                          Case{"the input by a hard link", a + " " + (dir.path / "hard.wav").string(), "is the input"},
                          Case{"the input itself, FLAC", "--strength 0.5 " + flac + " " + flac, "is the input"},
                          Case{"a directory as the output", a + " " + (dir.path / "x").string(), "is a directory; to write into it, use -o"}}) {
        SCOPED_TRACE(c.name);
        const test::CommandResult r = run_tool(c.args);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    EXPECT_EQ(bytes_of(dir.path / "a.wav"), before);
    EXPECT_EQ(bytes_of(dir.path / "a.flac"), flac_before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "x"), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 5);  // a.wav a.flac link hard x
}

// NaN, infinities and absurd levels in a file never reach the output, at any strength: the raw
// signal that is blended in or passed through is cleaned as the engine's input is.
TEST(HushwaveDenoise, HostileSamplesNeverReachTheOutputAtAnyStrength) {
    TempDir dir;
    std::vector<float> in = test::speech_like(48000, 3);
    constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN(), INF = std::numeric_limits<float>::infinity();
    std::fill_n(in.begin() + 4800, 24000, NAN_F);  // half a second of NaN
    std::fill_n(in.begin() + 30000, 480, INF);
    std::fill_n(in.begin() + 31000, 480, -INF);
    std::fill_n(in.begin() + 32000, 480, 1e30f);
    in[40000] = -1e30f;
    write_wav(dir.path / "in.wav", in, 48000);
    write_wav(dir.path / "in44.wav", in, 44100);  // through the resampler both ways
    for (const char* input : {"in.wav", "in44.wav"})
        for (const char* how : {"--strength 0", "--strength 0.5", "--strength 0.998", "", "--bypass", "--engine deepfilternet --strength 0.3"}) {
            SCOPED_TRACE(std::string(input) + " " + how);
            const test::CommandResult r = run_tool(std::string(how) + " " + (dir.path / input).string() + " " + (dir.path / "out.wav").string());
            ASSERT_EQ(r.status, 0) << r.output;
            const auto out = read_mono((dir.path / "out.wav").string());
            ASSERT_TRUE(out) << out.error();
            ASSERT_EQ(out->samples.size(), in.size());
            std::size_t bad = 0;
            float peak = 0.0f;
            for (float s : out->samples) {
                bad += !std::isfinite(s);
                if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
            }
            EXPECT_EQ(bad, 0u);
            EXPECT_LT(peak, 4.0f);
        }
}

TEST(HushwaveDenoise, HelpListsEnginesDefaultsFormatsAndExitCodes) {
    const test::CommandResult r = run_tool("--help");
    EXPECT_EQ(r.status, 0);
    for (const char* says : {"rnnoise", "deepfilternet", "default rnnoise", "default 1", ".wav", ".flac", ".ogg", "-o DIR", "Exit status: 0", "2 wrong usage", "clipped to full scale", "OUTPUT.partial-PID", "8000 to 384000 Hz"})
        EXPECT_NE(r.output.find(says), std::string::npos) << says;
}

// A disk that fills up (here a file-size limit of 4 KiB, 8 blocks of 512 bytes in /bin/sh; for OGG
// every write before the close succeeds and the encoder's last pages fail at close): the tool
// fails with the system's reason and leaves no file, partial or whole.
TEST(HushwaveDenoise, FailedWritesNameTheCauseAndLeaveNoOutput) {
    TempDir dir;
    const auto in = dir.path / "in.wav";
    write_wav(in, test::noise(20000, 0.1, 2), 48000);
    const std::string cause = std::strerror(EFBIG);
    for (const char* name : {"out.wav", "out.ogg", "out.flac"}) {
        SCOPED_TRACE(name);
        const auto out = dir.path / name;
        const test::CommandResult r = test::run_command("trap '' XFSZ; ulimit -f 8; " + std::string(HUSHWAVE_DENOISE_EXE) +
                                                        " --bypass " + in.string() + " " + out.string() + " 2>&1");
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("cannot write " + out.string() + ": " + cause), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
    }
}

// The input comes through a pipe that the test keeps open, so the tool is still writing when the
// signal comes. SIGINT and SIGTERM take its partial file with it; after SIGKILL the next run for
// the same output removes the one left behind, but not a partial file that a live writer holds
// (locked), nor a file that only looks similar.
TEST(HushwaveDenoise, InterruptedRunsLeaveNoPartialFile) {
    TempDir dir;
    write_wav(dir.path / "in.wav", test::noise(96000, 0.1, 4), 48000);
    const std::string wav = bytes_of(dir.path / "in.wav");
    const fs::path out = dir.path / "out.wav";
    const auto partials = [&] {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(dir.path))
            if (e.path().filename().string().starts_with("out.wav.partial-")) found.push_back(e.path().filename().string());
        return found;
    };
    for (const int sig : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        test::Child tool({HUSHWAVE_DENOISE_EXE, "/dev/stdin", out.string()}, test::Child::Pipe::to_stdin);
        ASSERT_EQ(::write(tool.fd(), wav.data(), wav.size() / 2), static_cast<ssize_t>(wav.size() / 2));
        // The partial file exists once the header was read and the first block is on its way.
        for (int i = 0; i < 2000 && partials().empty(); ++i) ::usleep(5000);
        ASSERT_EQ(partials().size(), 1u);
        tool.signal(sig);
        EXPECT_EQ(tool.wait(), -1);  // ended by the signal
        EXPECT_EQ(partials().size(), sig == SIGKILL ? 1u : 0u);
        EXPECT_FALSE(fs::exists(out));
    }
    const std::vector<std::string> left_by_kill = partials();
    ASSERT_EQ(left_by_kill.size(), 1u);
    // A live writer's partial file (locked) and names of another pattern stay.
    const fs::path held = dir.path / "out.wav.partial-1", other = dir.path / "out.wav.partial-x1";
    std::ofstream(held).put('x');
    std::ofstream(other).put('x');
    const int lock = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const test::CommandResult r = run_tool((dir.path / "in.wav").string() + " " + out.string());
    ::close(lock);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("removed " + (dir.path / left_by_kill[0]).string() + ", left by an interrupted run"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(out));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(partials().size(), 2u);  // the held one and the other pattern
}

}  // namespace hushwave::offline
