// hushwave-denoise: removes background noise from a sound file with one of Hushwave's engines.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/create_denoiser.h"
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
    auto engine = hushwave::create_denoiser(args.options.engine);
    if (!engine) return fail(engine.error());
    const auto done = hushwave::offline::denoise_file(args.input, args.output, **engine,
                                                      hushwave::engine_delay_samples(args.options.engine), args.options,
                                                      ::isatty(STDERR_FILENO) != 0);
    if (!done) return fail(done.error());
    return 0;
}
