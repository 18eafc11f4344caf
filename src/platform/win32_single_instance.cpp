// One instance per logon session on Windows: a named mutex in the session's Local\ namespace, and
// a hidden window of a class of its own that a second start finds and posts its wake-up to.
#include <string>

#include "platform/single_instance.h"
#include "platform/win32_message_window.h"

namespace hushwave::platform {
namespace {

constexpr wchar_t MUTEX_NAME[] = L"Local\\Hushwave-8c1f4e2a-single-instance";
constexpr wchar_t WINDOW_CLASS[] = L"HushwaveInstance";
constexpr UINT WM_SHOW_REQUEST = WM_APP + 7;

class SessionMutex final : public SingleInstance, win32::MessageSink {
public:
    explicit SessionMutex(HANDLE mutex) : mutex_(mutex) {
        if (mutex_ != nullptr) window_ = win32::create_message_window(WINDOW_CLASS, this);
    }
    ~SessionMutex() override {
        if (window_ != nullptr) DestroyWindow(window_);
        if (mutex_ != nullptr) CloseHandle(mutex_);
    }
    SessionMutex(const SessionMutex&) = delete;
    SessionMutex& operator=(const SessionMutex&) = delete;

    bool take_show_request() override {
        if (window_ != nullptr) win32::dispatch_pending(window_);
        const bool asked = asked_;
        asked_ = false;
        return asked;
    }

    bool on_message(HWND, UINT message, WPARAM, LPARAM, LRESULT& result) override {
        if (message != WM_SHOW_REQUEST) return false;
        asked_ = true;
        result = 0;
        return true;
    }

private:
    HANDLE mutex_;
    HWND window_ = nullptr;
    bool asked_ = false;
};

}  // namespace

std::unique_ptr<SingleInstance> claim_single_instance() {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, MUTEX_NAME);
    if (mutex == nullptr) return std::make_unique<SessionMutex>(nullptr);  // run as if alone
    if (GetLastError() != ERROR_ALREADY_EXISTS) return std::make_unique<SessionMutex>(mutex);
    CloseHandle(mutex);
    // The first instance's window may not exist yet (it is starting too): look for a moment.
    for (int i = 0; i < 50; ++i) {
        if (HWND first = FindWindowW(WINDOW_CLASS, nullptr)) {
            DWORD pid = 0;
            GetWindowThreadProcessId(first, &pid);
            AllowSetForegroundWindow(pid);  // the first may come to the front at our request
            PostMessageW(first, WM_SHOW_REQUEST, 0, 0);
            break;
        }
        Sleep(20);
    }
    return nullptr;
}

}  // namespace hushwave::platform
