// hushwave-denoise: removes background noise from a sound file with one of Hushwave's engines.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_file.h"
#include "offline.h"

namespace {

constexpr const char* USAGE =
    "usage: hushwave-denoise [--engine rnnoise|deepfilternet] [--strength 0..1] [--bypass] INPUT OUTPUT\n";

int fail(const std::string& message) {
    std::fprintf(stderr, "hushwave-denoise: %s\n", message.c_str());
    return 1;
}

struct Args {
    hushwave::offline::DenoiseOptions options;
    std::string input;
    std::string output;
};

std::string parse(int argc, char** argv, Args& args) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--engine") {
            const char* v = value();
            if (!v) return "--engine needs a value (rnnoise or deepfilternet)";
            const std::string e = v;
            if (e == "rnnoise")
                args.options.engine = hushwave::EngineKind::RNNoise;
            else if (e == "deepfilternet")
                args.options.engine = hushwave::EngineKind::DeepFilterNet;
            else
                return "unknown engine '" + e + "' (use rnnoise or deepfilternet)";
        } else if (a == "--strength") {
            const char* v = value();
            char* end = nullptr;
            const float s = v ? std::strtof(v, &end) : 0.0f;
            if (!v || end == v || *end != '\0' || !(s >= 0.0f && s <= 1.0f)) return "--strength needs a number from 0 to 1";
            args.options.strength = s;
        } else if (a == "--bypass") {
            args.options.bypass = true;
        } else if (a == "--help" || a == "-h") {
            return "help";
        } else if (a.size() > 1 && a[0] == '-') {
            return "unknown option '" + a + "'";
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return "expected INPUT and OUTPUT";
    args.input = positional[0];
    args.output = positional[1];
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (const std::string err = parse(argc, argv, args); !err.empty()) {
        if (err == "help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        std::fputs(USAGE, stderr);
        return fail(err);
    }
    auto audio = hushwave::offline::read_mono(args.input);
    if (!audio) return fail(audio.error());
    auto at48k = hushwave::offline::resample(audio->samples, audio->rate, hushwave::SAMPLE_RATE);
    if (!at48k) return fail(at48k.error());

    const bool show_progress = ::isatty(STDERR_FILENO) != 0;
    int last_percent = -1;
    auto progress = [&](double done) {
        const int percent = static_cast<int>(done * 100.0);
        if (!show_progress || percent == last_percent) return;
        last_percent = percent;
        const int filled = percent * 40 / 100;
        std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################", 40 - filled, "", percent);
    };
    const auto start = std::chrono::steady_clock::now();
    auto cleaned = hushwave::offline::denoise(*at48k, args.options, progress);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (show_progress) std::fputc('\n', stderr);
    if (!cleaned) return fail(cleaned.error());

    auto back = hushwave::offline::resample(*cleaned, hushwave::SAMPLE_RATE, audio->rate);
    if (!back) return fail(back.error());
    back->resize(audio->samples.size(), 0.0f);  // the same length as the input, sample for sample
    if (auto written = hushwave::offline::write_mono_atomically(args.output, *back, audio->rate, audio->source_format); !written)
        return fail(written.error());
    const double audio_seconds = static_cast<double>(audio->samples.size()) / audio->rate;
    if (show_progress && audio_seconds > 0.0)
        std::fprintf(stderr, "%.1f s of audio in %.2f s (real-time factor %.4f)\n", audio_seconds, seconds, seconds / audio_seconds);
    return 0;
}
