#pragma once
// Test helpers that talk to the real PulseAudio server started by scripts/services.sh, through its
// own command-line clients (pacat, pactl): play into the microphone feed, record a sink's monitor,
// load and unload modules.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace hushwave::test {

// True when the tests run against the server (scripts/test.sh sets HUSHWAVE_AUDIO_TESTS=1).
inline bool server_tests_enabled() {
    const char* v = std::getenv("HUSHWAVE_AUDIO_TESTS");
    return v != nullptr && std::string(v) == "1";
}

// A child process with one end of a pipe connected to its stdin (writer) or stdout (reader).
class Child {
public:
    enum class Pipe { none, to_stdin, from_stdout };

    Child(std::vector<std::string> argv, Pipe pipe) {
        int fds[2] = {-1, -1};
        if (pipe != Pipe::none && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The clients' own diagnostics stay out of the test's standard error, which some tests read.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (pipe == Pipe::to_stdin) posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        if (pipe == Pipe::from_stdout) posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (pipe == Pipe::to_stdin) {
            ::close(fds[0]);
            fd_ = fds[1];
        } else if (pipe == Pipe::from_stdout) {
            ::close(fds[1]);
            fd_ = fds[0];
        }
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        close_pipe();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait();
        }
    }

    int fd() const { return fd_; }
    void close_pipe() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void terminate() { signal(SIGTERM); }
    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    void kill_now() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        wait();
    }
    // Waits for the exit; returns the exit status (or -1 when killed by a signal).
    int wait() {
        int status = 0;
        if (pid_ <= 0) return -1;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// Runs a command to its end; returns its standard output (throws when it fails).
inline std::string run(std::vector<std::string> argv) {
    Child child(argv, Child::Pipe::from_stdout);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child.fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    child.close_pipe();
    if (child.wait() != 0) throw std::runtime_error("command failed: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : ""));
    return out;
}

inline std::vector<std::string> pacat_args(const char* mode, const std::string& device, int channels,
                                           int latency_ms = 10) {
    return {"pacat", mode, "--device=" + device, "--raw", "--format=float32le", "--rate=48000",
            "--channels=" + std::to_string(channels), "--latency-msec=" + std::to_string(latency_ms)};
}

// Plays mono float samples into a sink (blocks until the samples have been handed to the server).
// A longer `latency_ms` keeps a long sound from breaking up on a busy machine.
inline void play(const std::string& sink, std::span<const float> samples, int latency_ms = 10) {
    Child child(pacat_args("--playback", sink, 1, latency_ms), Child::Pipe::to_stdin);
    const char* p = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size_bytes();
    while (left > 0) {
        const ssize_t n = ::write(child.fd(), p, left);
        if (n <= 0) throw std::runtime_error("pacat playback stopped early");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    child.close_pipe();
    child.wait();
}

// Records a source (e.g. "cable_input.monitor") as interleaved float samples from construction until stop().
class Recorder {
public:
    explicit Recorder(const std::string& source, int channels = 1)
        : child_(pacat_args("--record", source, channels), Child::Pipe::from_stdout),
          reader_([this] {
              char buf[8192];
              ssize_t n;
              while ((n = ::read(child_.fd(), buf, sizeof buf)) > 0) {
                  std::lock_guard lock(mutex_);
                  bytes_.insert(bytes_.end(), buf, buf + n);
              }
          }) {}
    ~Recorder() { stop(); }

    // Samples recorded so far.
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return bytes_.size() / sizeof(float);
    }
    // Ends the recording and returns everything recorded.
    std::vector<float> stop() {
        if (reader_.joinable()) {
            child_.terminate();
            reader_.join();
            child_.wait();
        }
        std::lock_guard lock(mutex_);
        std::vector<float> out(bytes_.size() / sizeof(float));
        if (!out.empty()) std::memcpy(out.data(), bytes_.data(), out.size() * sizeof(float));
        return out;
    }

private:
    Child child_;
    std::mutex mutex_;
    std::vector<char> bytes_;
    std::thread reader_;
};

// pactl load-module; returns the module index.
inline int load_module(std::vector<std::string> args) {
    args.insert(args.begin(), {"pactl", "load-module"});
    return std::stoi(run(args));
}
inline void unload_module(int index) { run({"pactl", "unload-module", std::to_string(index)}); }

// The mean of the two channels of an interleaved stereo recording. Record stereo and mix here:
// servers mix down differently when asked for one channel (PulseAudio averages, PipeWire adds at
// -3 dB, which makes a level 1.41 times higher).
inline std::vector<float> mix_to_mono(const std::vector<float>& stereo) {
    std::vector<float> mono(stereo.size() / 2);
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
    return mono;
}

// A PulseAudio server of one test's own, which the test may kill and start again (the shared
// server of scripts/services.sh must stay up for the others). Its devices: "Private Cable" (a null
// sink) and "Private Microphone" (a remap of the null sink "private_feed"'s monitor). The process's
// clients reach it once PULSE_SERVER names address().
class PrivateServer {
public:
    explicit PrivateServer(std::string dir) : dir_(std::move(dir)) {
        run({"mkdir", "-p", dir_ + "/run", dir_ + "/state"});
        std::string config = "load-module module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/run/native\n"
            "load-module module-null-sink sink_name=private_cable rate=48000 channels=2 "
            "sink_properties='device.description=\"Private Cable\"'\n"
            "load-module module-null-sink sink_name=private_feed rate=48000 channels=2 "
            "sink_properties='device.description=\"Private Feed\"'\n"
            "load-module module-remap-source source_name=private_mic master=private_feed.monitor rate=48000 channels=2 "
            "source_properties='device.description=\"Private Microphone\"'\n";
        Child writer({"tee", dir_ + "/server.pa"}, Child::Pipe::to_stdin);
        if (::write(writer.fd(), config.data(), config.size()) != static_cast<ssize_t>(config.size()))
            throw std::runtime_error("cannot write the server's configuration");
        writer.close_pipe();
        writer.wait();
    }
    ~PrivateServer() { kill(); }

    std::string address() const { return "unix:" + dir_ + "/run/native"; }

    // Starts the server and waits (up to 10 s) until it answers.
    void start() {
        server_ = std::make_unique<Child>(
            std::vector<std::string>{"env", "PULSE_RUNTIME_PATH=" + dir_ + "/run", "PULSE_STATE_PATH=" + dir_ + "/state",
                                     "XDG_CONFIG_HOME=" + dir_ + "/state", "pulseaudio", "-n", "-F", dir_ + "/server.pa",
                                     "--daemonize=no", "--use-pid-file=no", "--system=no", "--exit-idle-time=-1",
                                     "--disallow-exit"},
            Child::Pipe::none);
        for (int i = 0; i < 200; ++i) {
            if (answers()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("the private PulseAudio server did not come up");
    }
    // Kills the server at once (SIGKILL), as a crash would, and waits for its end.
    void kill() {
        if (!server_) return;
        server_->kill_now();
        server_.reset();
    }
    bool answers() const {
        try {
            run({"env", "PULSE_SERVER=" + address(), "pactl", "info"});
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }

private:
    std::string dir_;
    std::unique_ptr<Child> server_;
};

}  // namespace hushwave::test
