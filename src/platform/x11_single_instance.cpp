// One instance per X session: a lock file the first instance holds (flock, released by the system
// when the process ends however it ends) and a Unix socket beside it on which it hears a second
// start's wake-up. Both live in the user's runtime directory, named after the X display, so that
// sessions on other displays (and other users) each have their own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/single_instance.h"

namespace hushwave::platform {
namespace {

// "<runtime dir>/hushwave-<display>": XDG_RUNTIME_DIR, else a private folder under /tmp.
std::string session_base() {
    std::string dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        dir = runtime;
    } else {
        dir = "/tmp/hushwave-" + std::to_string(::getuid());
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
        struct stat info {};
        // Someone else's folder of that name is no place for our lock.
        if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return {};
    }
    std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    for (char& c : display)
        if (c == '/' || c == ':') c = '_';
    return dir + "/hushwave-" + (display.empty() ? "nodisplay" : display);
}

bool fill_address(sockaddr_un& address, const std::string& path) {
    if (path.size() >= sizeof address.sun_path) return false;
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

class SessionLock final : public SingleInstance {
public:
    SessionLock(int lock_fd, int listen_fd, std::string socket_path)
        : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}
    ~SessionLock() override {
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            ::unlink(socket_path_.c_str());
        }
        if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
    }

    bool take_show_request() override {
        bool asked = false;
        if (listen_fd_ < 0) return false;
        for (;;) {
            const int peer = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (peer < 0) break;  // none waiting (the socket does not block)
            asked = true;
            ::close(peer);
        }
        return asked;
    }

private:
    int lock_fd_;
    int listen_fd_;
    std::string socket_path_;
};

// Tells the instance listening at `path` to show itself; false when nobody listens.
bool wake(const std::string& path) {
    sockaddr_un address;
    if (!fill_address(address, path)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool woke = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return woke;
}

}  // namespace

std::unique_ptr<SingleInstance> claim_single_instance() {
    const std::string base = session_base();
    if (base.empty()) return std::make_unique<SessionLock>(-1, -1, std::string());
    const std::string socket_path = base + ".socket";
    const int lock_fd = ::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return std::make_unique<SessionLock>(-1, -1, std::string());
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(lock_fd);
        if (error == EWOULDBLOCK) {
            // The first instance may be between taking the lock and listening: try for a moment.
            for (int i = 0; i < 50; ++i) {
                if (wake(socket_path)) return nullptr;
                ::usleep(20000);
            }
            return nullptr;  // it holds the session all the same
        }
        return std::make_unique<SessionLock>(-1, -1, std::string());
    }
    // Ours: a socket left by an instance that ended without cleaning up goes first.
    ::unlink(socket_path.c_str());
    sockaddr_un address;
    int listen_fd = -1;
    if (fill_address(address, socket_path)) {
        listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_fd >= 0 && (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                               ::listen(listen_fd, 4) != 0)) {
            ::close(listen_fd);
            listen_fd = -1;
        }
    }
    return std::make_unique<SessionLock>(lock_fd, listen_fd, socket_path);
}

}  // namespace hushwave::platform
