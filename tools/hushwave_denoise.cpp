// hushwave-denoise: removes background noise from sound files with one of Hushwave's engines.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "audio_file.h"
#include "engine/create_denoiser.h"
#include "engine/engines.h"
#include "offline.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* USAGE =
    "usage: hushwave-denoise [OPTIONS] INPUT OUTPUT\n"
    "       hushwave-denoise [OPTIONS] -o DIR INPUT...\n";

constexpr const char* HELP =
    "\n"
    "Removes background noise from recorded sound files, as Hushwave does to a microphone.\n"
    "The second form cleans several files and writes each under its own name into DIR.\n"
    "\n"
    "Options:\n"
    "%s"  // --engine and one line per engine, from the table of engines
    "  --strength S      0..1: the share of the cleaned signal, the rest is the original (default 1)\n"
    "  --bypass          copy the sound through unchanged (to compare, or to convert the format)\n"
    "  -o, --output-dir DIR   write each INPUT to DIR/<its name>; DIR must exist\n"
    "  -h, --help        this text\n"
    "\n"
    "Formats: reads what libsndfile reads (WAV, FLAC, OGG Vorbis, AIFF, MP3, ...) at 8000 to 384000 Hz\n"
    "with any number of channels (mixed down to mono). Writes mono at the input's rate, time-aligned\n"
    "with the input sample for sample, in the format the output's extension names: .wav (the input's\n"
    "16/24/32-bit or float samples, else float), .flac (16 or 24 bit), .ogg/.oga (Vorbis). With -o, an\n"
    "input whose extension is none of these is written as .wav. The engines run at 48 kHz: other rates\n"
    "are converted there and back (libsoxr, very high quality); 48 kHz files are not resampled.\n"
    "Samples that are not numbers count as silence, and input beyond full scale is clipped to it.\n"
    "Integer outputs (16/24/32-bit WAV, FLAC) are clipped to full scale; float WAV and Vorbis keep\n"
    "what goes beyond it.\n"
    "An output is never the input. It is written to OUTPUT.partial-PID and renamed at the end: a\n"
    "failure, Ctrl-C or SIGTERM leaves none behind, and one that a killed run left is removed by the\n"
    "next run for the same OUTPUT (no running process holds its lock).\n"
    "\n"
    "Exit status: 0 every file cleaned, 1 a file failed (the others are still cleaned), 2 wrong usage.\n";

// The --engine option's lines of the help: the values, and one line per engine of the table.
std::string engine_help() {
    const std::string head = "  --engine " + hushwave::engine_cli_names("|");
    std::string text = head + std::string(head.size() < 35 ? 35 - head.size() : 1, ' ') + "the engine (default " +
                       hushwave::engines().front().cli_name + ")\n";
    for (const hushwave::EngineInfo& e : hushwave::engines()) {
        std::string name = e.cli_name;
        name.resize(std::max<std::size_t>(name.size() + 1, 15), ' ');
        text += std::string(35, ' ') + name + e.cli_summary + "\n";
    }
    return text;
}

// Returns 1, the status of a failed file. main drops that value for usage errors and returns 2
// itself.
int fail(const std::string& message) {
    std::fprintf(stderr, "hushwave-denoise: %s\n", message.c_str());
    return 1;
}

// One file to clean, with its output path already settled; main does no further path work.
struct Job {
    std::string input;
    std::string output;
};

// Filled by parse. jobs is in command-line order and is complete only if parse returned an empty
// string and help is false.
struct Args {
    hushwave::offline::DenoiseOptions options;
    std::vector<Job> jobs;
    bool help = false;
};

// Where -o DIR puts INPUT: its file name, with .wav for an extension that cannot be written.
std::string output_in(const fs::path& dir, const fs::path& input) {
    fs::path name = input.filename();
    std::string ext = name.extension().string();
    // Only this copy is lowered, for the comparison; the name keeps its spelling. The cast to
    // unsigned char is needed because tolower is undefined for negative char values, which bytes
    // of non-ASCII names can be.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Talk.WAV stays Talk.WAV, song.mp3 becomes song.wav, and a name with no extension, such as
    // take, becomes take.wav.
    if (ext != ".wav" && ext != ".flac" && ext != ".ogg" && ext != ".oga") name.replace_extension(".wav");
    return (dir / name).string();
}

std::string parse(int argc, char** argv, Args& args) {
    std::vector<std::string> positional;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--engine") {
            const char* v = value();
            if (!v) return "--engine needs a value (" + hushwave::engine_cli_names(" or ") + ")";
            const std::string e = v;
            const std::optional<hushwave::EngineKind> kind = hushwave::engine_by_cli_name(e);
            if (!kind) return "unknown engine '" + e + "' (use " + hushwave::engine_cli_names(" or ") + ")";
            args.options.engine = *kind;
        } else if (a == "--strength") {
            const char* v = value();
            char* end = nullptr;
            const float s = v ? std::strtof(v, &end) : 0.0f;
            if (!v || end == v || *end != '\0' || !(s >= 0.0f && s <= 1.0f)) return "--strength needs a number from 0 to 1";
            args.options.strength = s;
        } else if (a == "--bypass") {
            args.options.bypass = true;
        } else if (a == "-o" || a == "--output-dir") {
            const char* v = value();
            if (!v) return a + " needs a directory";
            dir = v;
        } else if (a == "--help" || a == "-h") {
            args.help = true;
            return "";
        } else if (a.size() > 1 && a[0] == '-') {
            return "unknown option '" + a + "'";
        } else {
            positional.push_back(a);
        }
    }
    if (dir.empty()) {
        if (positional.size() != 2) return "expected INPUT and OUTPUT (or -o DIR and the inputs)";
        const std::string& input = positional[0];
        const std::string& output = positional[1];
        struct stat in_st{}, out_st{};
        if (::stat(output.c_str(), &out_st) == 0) {
            if (S_ISDIR(out_st.st_mode)) return output + " is a directory; to write into it, use -o " + output;
            // By device and inode: the same file under any name (relative, a link) is refused.
            if (::stat(input.c_str(), &in_st) == 0 && in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino)
                return output + " is the input " + input + " itself; choose another output";
        }
        args.jobs.push_back({input, output});
        return "";
    }
    if (positional.empty()) return "expected the inputs after -o DIR";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return "-o: " + dir + " is not a directory";
    std::set<fs::path> outputs;
    for (const std::string& input : positional) {
        Job job{input, output_in(dir, input)};
        // Two inputs of one name would overwrite each other; an input in DIR would be replaced.
        const fs::path out = fs::weakly_canonical(job.output, ec);
        if (!outputs.insert(out).second) return "two inputs would both be written to " + job.output;
        if (fs::exists(input, ec) && fs::equivalent(input, job.output, ec))
            return "-o " + dir + " would overwrite the input " + input + "; choose another directory";
        args.jobs.push_back(std::move(job));
    }
    return "";
}

// The temporary file of the output being written, for the signal handler: built before the file
// exists, so the handler only has to unlink a ready path (async-signal-safe) and re-raise.
char partial_file[PATH_MAX + 64] = {};
volatile sig_atomic_t partial_armed = 0;

extern "C" void on_fatal_signal(int sig) {
    if (partial_armed) ::unlink(partial_file);
    // The handler was installed with SA_RESETHAND: the signal raised again ends the process as it
    // would have without the handler, with the status that tells the caller so.
    ::raise(sig);
}

void install_signal_handlers() {
    struct sigaction action{};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &action, nullptr);
}

// Points the handler at `path` (or at nothing), with the signals blocked so that it never sees a
// half-written name.
void arm_partial(const std::string* path) {
    sigset_t all, old;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &old);
    partial_armed = 0;
    if (path != nullptr && path->size() < sizeof partial_file) {
        std::memcpy(partial_file, path->c_str(), path->size() + 1);
        partial_armed = 1;
    }
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

int run(const Args& args) {
    const bool show_progress = ::isatty(STDERR_FILENO) != 0;
    int status = 0;
    for (const Job& job : args.jobs) {
        if (args.jobs.size() > 1) std::fprintf(stderr, "%s -> %s\n", job.input.c_str(), job.output.c_str());
        for (const std::string& stale : hushwave::offline::remove_stale_partials(job.output))
            std::fprintf(stderr, "hushwave-denoise: removed %s, left by an interrupted run\n", stale.c_str());
        // A fresh engine for each file: nothing of one recording leaks into the start of the next.
        auto engine = hushwave::create_denoiser(args.options.engine);
        if (!engine) return fail(engine.error());
        const std::string partial = hushwave::offline::partial_path(job.output);
        arm_partial(&partial);
        const auto done = hushwave::offline::denoise_file(job.input, job.output, **engine,
                                                          (*engine)->delay_samples(), args.options,
                                                          show_progress);
        arm_partial(nullptr);
        if (!done) status = fail(done.error());
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (const std::string err = parse(argc, argv, args); !err.empty()) {
        std::fputs(USAGE, stderr);
        fail(err);
        return 2;
    }
    if (args.help) {
        std::fputs(USAGE, stdout);
        std::printf(HELP, engine_help().c_str());
        return 0;
    }
    install_signal_handlers();
    // The writer removes its temporary file as the exception unwinds past it.
    try {
        return run(args);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
